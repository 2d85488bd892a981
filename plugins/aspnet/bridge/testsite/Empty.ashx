<%@ WebHandler Language="C#" Class="EmptyHandler" %>
using System.Web;

// Answers with a status and no body at all.
public class EmptyHandler : IHttpHandler
{
    public bool IsReusable { get { return true; } }

    public void ProcessRequest(HttpContext context)
    {
        context.Response.StatusCode = 204;
        context.Response.SuppressContent = true;
    }
}
