<%@ Page Language="C#" %>
<script runat="server">
    static int hits;
    static readonly string application = Guid.NewGuid().ToString();
</script>
<html><body>
<p>site-root: <%= HttpRuntime.AppDomainAppPath %></p>
<p>application: <%= application %></p>
<p>hits: <%= System.Threading.Interlocked.Increment(ref hits) %></p>
<p>forwarded: <%= Request.ServerVariables["HTTP_X_FORWARDED_FOR"] %></p>
<p>forwarded-header: <%= Request.Headers["X-Forwarded-For"] %></p>
<p>name: <%= Server.HtmlEncode(Request.Form["name"] ?? "") %></p>
<p>query: <%= Server.HtmlEncode(Request.QueryString["q"] ?? "") %></p>
<p>config-file: <%= Server.MapPath("~/Web.config") %></p>
</body></html>
