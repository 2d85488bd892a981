<%@ Page Language="C#" %>
<script runat="server">
    // A thread of the application's own that fails with nothing to catch it.
    void Page_Load(object sender, EventArgs e)
    {
        var thread = new System.Threading.Thread(() => { throw new InvalidOperationException("stray-thread-failure"); });
        thread.Start();
        thread.Join();
    }
</script>
<html><body><p>started: yes</p></body></html>
