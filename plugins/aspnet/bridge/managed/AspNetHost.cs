// One ASP.NET application: created by ASP.NET inside the application's own
// domain and used from the default domain through a remoting proxy.
using System;
using System.IO;
using System.Web.Hosting;

public sealed class AspNetHost : MarshalByRefObject
{
    AspNetServer _server;
    int _directoryNumber = -1;
    string _physicalClientScriptPath;
    string _clientScriptPathV10;
    string _clientScriptPathV11;
    AppDomain _appDomain;

    // The proxy must outlive any lease: the application lives as long as the
    // module keeps it, or until ASP.NET unloads it.
    public override object InitializeLifetimeService()
    {
        return null;
    }

    public void Init(string installPath, AspNetServer server, int site)
    {
        _server = server;
        _directoryNumber = site;
        _physicalClientScriptPath = installPath + Path.DirectorySeparatorChar + "asp.netclientfiles" +
                                    Path.DirectorySeparatorChar;
        string fv = Application.SystemWebVersion();
        int blank = fv.IndexOf(' ');
        if (blank >= 0)
            fv = fv.Substring(0, blank);
        string fv3 = fv.Substring(0, fv.LastIndexOf('.'));
        _clientScriptPathV10 = "/aspnet_client/system_web/" + fv.Replace('.', '_') + "/";
        _clientScriptPathV11 = "/aspnet_client/system_web/" + fv3.Replace('.', '_') + "/";
    }

    // Records the domain; through a proxy whose domain was unloaded it throws
    // AppDomainUnloadedException, which is how the module notices.
    public AppDomain GetDomain()
    {
        _appDomain = AppDomain.CurrentDomain;
        return _appDomain;
    }

    // The module that created this application, and the site it serves.
    public AspNetServer Server
    {
        get { return _server; }
    }

    public int Site
    {
        get { return _directoryNumber; }
    }

    // Runs one request in this domain and returns when it has ended. False
    // when the module ended it with its error page.
    public bool ProcessRequest(IntPtr block, IntPtr state)
    {
        var request = new Request(block, state, this);
        return request.Process();
    }

    public void Stop()
    {
        try {
            HostingEnvironment.InitiateShutdown();
        } catch (Exception) {
            // Shutting down is all that is left to do; nothing to report to.
        }
    }

    public bool MapClientScriptFileRequest(string path, out string physical)
    {
        physical = null;
        string rest = null;
        if (path.StartsWith(_clientScriptPathV10, StringComparison.OrdinalIgnoreCase))
            rest = path.Substring(_clientScriptPathV10.Length);
        else if (path.StartsWith(_clientScriptPathV11, StringComparison.OrdinalIgnoreCase))
            rest = path.Substring(_clientScriptPathV11.Length);
        if (rest == null)
            return false;
        physical = _physicalClientScriptPath + rest.Replace('/', Path.DirectorySeparatorChar);
        return true;
    }
}
