// One ASP.NET application: created by ASP.NET inside the application's own
// domain and used from the default domain through a remoting proxy.
using System;
using System.IO;
using System.Reflection;
using System.Web;
using System.Web.Hosting;

public sealed class AspNetHost : MarshalByRefObject
{
    AspNetServer _server;
    int _directoryNumber = -1;
    string _physicalClientScriptPath;
    string _clientScriptPathV10;
    string _clientScriptPathV11;
    AppDomain _appDomain;

    // This domain's unloading: ASP.NET decided on it (its Web.config
    // changed), or the runtime is carrying it out. Statics are per domain.
    static volatile bool s_domainUnloading;
    static Func<bool> s_runtimeUnloading;

    // The proxy must outlive any lease: the application lives as long as the
    // module keeps it, or until ASP.NET unloads it.
    public override object InitializeLifetimeService()
    {
        return null;
    }

    public void Init(string installPath, AspNetServer server, int site)
    {
        AppDomain.CurrentDomain.DomainUnload += delegate { s_domainUnloading = true; };
        // HttpRuntime knows first, while it still lets requests in only to
        // answer them with its 503 page; it says so through an internal
        // property, read here through a delegate made once.
        PropertyInfo unloading = typeof(HttpRuntime).GetProperty(
            "DomainUnloading", BindingFlags.Static | BindingFlags.NonPublic | BindingFlags.Public);
        MethodInfo getter = unloading == null ? null : unloading.GetGetMethod(true);
        if (getter != null && getter.ReturnType == typeof(bool))
            s_runtimeUnloading = (Func<bool>)Delegate.CreateDelegate(typeof(Func<bool>), getter);
        _server = server;
        _directoryNumber = site;
        // The install path as the registry spells it: Linux file names are
        // case-sensitive.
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

    internal static bool Unloading
    {
        get {
            if (s_domainUnloading)
                return true;
            Func<bool> runtime = s_runtimeUnloading;
            return runtime != null && runtime();
        }
    }

    // Runs one request in this domain and returns when it has ended: 1 when
    // ASP.NET answered it, 0 when the module did with its error page, 2 when
    // the module answered that this application is being unloaded. The block and the
    // request's state come as numbers: with nothing but primitive arguments
    // the runtime crosses domains without remoting's serialisation.
    public int ProcessRequest(long block, long state)
    {
        var request = new Request(new IntPtr(block), new IntPtr(state), this);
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
