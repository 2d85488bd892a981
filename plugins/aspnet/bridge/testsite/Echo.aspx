<%@ Page Language="C#" %>
<script runat="server">
    // The first 32 bytes of the body, as text.
    string BodyPrefix()
    {
        var buffer = new byte[32];
        int n = Request.InputStream.Read(buffer, 0, buffer.Length);
        return System.Text.Encoding.ASCII.GetString(buffer, 0, n);
    }
</script>
<html><body>
<p>raw-url: <%= Request.RawUrl %></p>
<p>url: <%= Request.Url %></p>
<p>path: <%= Request.Path %></p>
<p>query-string: <%= Request.QueryString %></p>
<p>id: <%= Request.QueryString["id"] %></p>
<p>header: <%= Request.Headers["X-Check"] %></p>
<p>body: <%= BodyPrefix() %></p>
</body></html>
