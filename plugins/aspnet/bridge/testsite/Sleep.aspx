<%@ Page Language="C#" %>
<script runat="server">
    // Sleeps ?ms= milliseconds in short steps, so that an unloading of the
    // application can reach it at any time.
    void Page_Load(object sender, EventArgs e)
    {
        int ms = int.Parse(Request.QueryString["ms"] ?? "0");
        for (int slept = 0; slept < ms; slept += 100)
            System.Threading.Thread.Sleep(100);
    }
</script>
<html><body><p>slept: <%= Request.QueryString["ms"] %></p></body></html>
