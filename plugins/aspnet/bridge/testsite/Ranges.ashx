<%@ WebHandler Language="C#" Class="RangesHandler" %>
using System;
using System.Web;

// Announces byte ranges as ASP.NET's static file handler does on Windows.
public class RangesHandler : IHttpHandler
{
    public bool IsReusable { get { return true; } }

    public void ProcessRequest(HttpContext context)
    {
        HttpResponse response = context.Response;
        response.AppendHeader("Accept-Ranges", context.Request.QueryString["ranges"]);
        response.Cache.SetCacheability(HttpCacheability.Public);
        response.Cache.SetExpires(DateTime.UtcNow.AddDays(1));
        response.Cache.SetLastModified(DateTime.UtcNow.AddDays(-1));
        response.ContentType = "text/plain";
        response.Write("ranged");
    }
}
