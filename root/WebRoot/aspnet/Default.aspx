<%@ Page Language="C#" %>
<script runat="server">
    void Page_Load(object sender, EventArgs e)
    {
        string name = Request.Form["name"];
        Greeting.Text = string.IsNullOrEmpty(name)
            ? "Tell us your name."
            : "Hello, " + Server.HtmlEncode(name) + "!";
    }
</script>
<!DOCTYPE html>
<html>
<head>
  <meta charset="utf-8" />
  <title>ASP.NET on Korva</title>
</head>
<body>
  <h1>ASP.NET on Korva</h1>
  <p>This page was compiled and run by ASP.NET <%= Environment.Version %> inside the Korva server.</p>
  <form method="post" action="Default.aspx">
    <label>Name <input type="text" name="name" /></label>
    <input type="submit" value="Send" />
  </form>
  <p><asp:Literal id="Greeting" runat="server" /></p>
  <table>
    <tr><th>Application root</th><td><%= Server.HtmlEncode(HttpRuntime.AppDomainAppPath) %></td></tr>
    <tr><th>Request</th><td><%= Server.HtmlEncode(Request.HttpMethod + " " + Request.RawUrl) %></td></tr>
    <tr><th>Client</th><td><%= Server.HtmlEncode(Request.UserHostAddress) %></td></tr>
    <tr><th>Site</th><td><%= Server.HtmlEncode(Request.ServerVariables["INSTANCE_ID"] ?? "") %></td></tr>
    <tr><th>Server time</th><td><%= DateTime.Now.ToString("yyyy-MM-dd HH:mm:ss") %></td></tr>
  </table>
</body>
</html>
