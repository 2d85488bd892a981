// The module in the server's default application domain: set-up, the cache of
// ASP.NET applications by site number, and the request entry. The native half
// calls InitPlugin, PluginProc and FreePlugin.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Security.Cryptography;
using System.Text;
using System.Threading;
using System.Web;
using System.Web.Hosting;

// The type under which an application's host knows the module.
public interface AspNetServer
{
}

public sealed class Application : MarshalByRefObject, AspNetServer
{
    public static readonly Application Server = new Application();
    // The framework's install root; set under the type's monitor.
    public static string InstallPath;
    // Applications by INSTANCE_ID. Requests look them up without a lock: the
    // published dictionary is never changed, only replaced (under _creating).
    volatile Dictionary<int, AspNetHost> _hosts = new Dictionary<int, AspNetHost>();
    // Serialises creating, dropping and stopping applications.
    readonly object _creating = new object();
    // Sites whose application could not be created, until their Web.config
    // changes; under _creating.
    readonly Dictionary<int, FailedCreation> _failures = new Dictionary<int, FailedCreation>();

    public Dictionary<int, AspNetHost> Hosts
    {
        get { return _hosts; }
    }

    const string AspNetKey = "Software\\Microsoft\\ASP.NET";
    const string FrameworkKey = "Software\\Microsoft\\.NETFramework";
    internal const string RuntimeDirectory = "v4.0.30319";
    internal const string UnloadedMessage =
        "由于 Web.config 文件可能被更新，或发生了其他错误，应用程序域已经卸载。请尝试刷新重新加载。\r\n目录：";

    Application()
    {
    }

    public override object InitializeLifetimeService()
    {
        return null;
    }

    // System.Web's version as major.minor.build.private. Mono stamps its
    // System.Web with the file version 4.0.0.0, which names no framework
    // build; the runtime's own version (4.0.30319.x) stands in for it then.
    internal static string SystemWebVersion()
    {
        string location = typeof(HttpRuntime).Assembly.Location;
        FileVersionInfo info = FileVersionInfo.GetVersionInfo(location);
        var v = new Version(info.FileMajorPart, info.FileMinorPart, info.FileBuildPart, info.FilePrivatePart);
        if (v.Build == 0)
            v = Environment.Version;
        return v.ToString(4);
    }

    static string InstallRoot()
    {
        string root = Native.RegistryGetText(FrameworkKey, "InstallRoot") ?? string.Empty;
        return root.TrimEnd('/', '\\');
    }

    static void Set(string key, string name, string value)
    {
        if (!Native.RegistrySetText(key, name, value))
            throw new IOException("Cannot write the value " + name + " of the registry key " + key + ".");
    }

    public static string SetupInstallPathAndConfigureAspNetIfNeeded()
    {
        string root = null;
        string path = null;
        try {
            string ver = SystemWebVersion();
            string keyVer = ver.StartsWith("1.0.", StringComparison.Ordinal)
                ? ver : ver.Substring(0, ver.LastIndexOf('.')) + ".0";
            string key = AspNetKey + "\\" + keyVer;
            if (Native.RegistryKeyExists(key))
                return InstallRoot();
            if (!Native.RegistryKeyExists(AspNetKey)) {
                if (!Native.RegistryCreateKey(AspNetKey))
                    throw new IOException("Cannot create the registry key " + AspNetKey + ".");
                Set(AspNetKey, "RootVer", ver);
            }
            string vdir = "v" + ver.Substring(0, ver.LastIndexOf('.'));
            root = InstallRoot();
            path = root + Path.DirectorySeparatorChar + vdir;
            if (!Native.RegistryCreateKey(key))
                throw new IOException("Cannot create the registry key " + key + ".");
            Set(key, "Path", path);
            Set(key, "DllFullPath", path + Path.DirectorySeparatorChar + "aspnet_isapi.so");
            return root;
        } catch (Exception e) {
            if (path == null)
                throw new ApplicationException(e.ToString());
            return root;
        }
    }

    // Korva_InitPlugin.
    static bool InitPlugin(IntPtr block)
    {
        try {
            string root = SetupInstallPathAndConfigureAspNetIfNeeded();
            if (!string.IsNullOrEmpty(root)) {
                string dir = Path.Combine(Path.Combine(root, RuntimeDirectory), "Temporary ASP.NET Files");
                if (!Directory.Exists(dir))
                    Directory.CreateDirectory(dir);
                UseTemporaryDirectory(Path.Combine(dir, ServerDirectoryName()));
            }
            return true;
        } catch (Exception e) {
            string text = e.ToString();
            Text.Log(block, text);
            Console.Error.WriteLine(text);
            return false;
        }
    }

    // Several servers may share one install root (their registries name the
    // same one): each compiles below a directory of its own, named after its
    // server root, and only ever empties that one.
    static string ServerDirectoryName()
    {
        string root = Native.ServerRoot() ?? string.Empty;
        byte[] digest;
        using (MD5 md5 = MD5.Create())
            digest = md5.ComputeHash(Encoding.UTF8.GetBytes(root));
        var name = new StringBuilder("korva-");
        for (int i = 0; i < 8; i++)
            name.Append(digest[i].ToString("x2"));
        return name.ToString();
    }

    static string s_temporaryDirectory;

    // ASP.NET compiles into a directory under Path.GetTempPath() and empties
    // it whenever it creates an application there. The native half answers
    // Path.GetTempPath() with this server's directory, and with a site's own
    // directory below it while that site's application is created: ASP.NET
    // then empties only what this server compiled for that site. What an
    // earlier run of this server left for sites it no longer has goes now.
    static void UseTemporaryDirectory(string dir)
    {
        if (!Directory.Exists(dir))
            Directory.CreateDirectory(dir);
        foreach (string sub in Directory.GetDirectories(dir)) {
            try {
                Directory.Delete(sub, true);
            } catch (Exception) {
                // Left for the next start.
            }
        }
        s_temporaryDirectory = dir;
        Native.SetTempBase(dir);
    }

    static string SiteTemporaryDirectory(int site)
    {
        if (s_temporaryDirectory == null)
            return null;
        string dir = Path.Combine(s_temporaryDirectory, "site-" + site.ToString(System.Globalization.CultureInfo.InvariantCulture));
        if (!Directory.Exists(dir))
            Directory.CreateDirectory(dir);
        return dir;
    }

    // Application::InitHost. A creation that fails is remembered for the
    // site until its Web.config changes, and whatever domain it left behind
    // is unloaded: a broken Web.config must not cost a domain per request.
    AspNetHost InitHost(IntPtr block, int site)
    {
        lock (typeof(Application)) {
            if (string.IsNullOrEmpty(InstallPath))
                InstallPath = SetupInstallPathAndConfigureAspNetIfNeeded();
        }
        string docroot = Text.getEnvVar(block, "DOCUMENT_ROOT");
        lock (_creating) {
            AspNetHost host;
            if (_hosts.TryGetValue(site, out host))
                return host;
            string stamp = ConfigStamp(docroot);
            FailedCreation failed;
            if (_failures.TryGetValue(site, out failed)) {
                if (failed.DocRoot == docroot && failed.Stamp == stamp)
                    throw new CreationFailedException(failed.Text);
                _failures.Remove(site);
            }
            int[] before = Native.DomainIds();
            try {
                Native.SetTempForThread(SiteTemporaryDirectory(site));
                try {
                    host = (AspNetHost)ApplicationHost.CreateApplicationHost(typeof(AspNetHost), "/", docroot);
                } finally {
                    Native.SetTempForThread(null);
                }
                host.Init(InstallPath ?? string.Empty, this, site);
                host.GetDomain();
            } catch (Exception e) {
                UnloadDomainsSince(before);
                string text = e.ToString();
                _failures[site] = new FailedCreation(docroot, stamp, text);
                throw new CreationFailedException(text);
            }
            var hosts = new Dictionary<int, AspNetHost>(_hosts);
            hosts[site] = host;
            _hosts = hosts;
            return host;
        }
    }

    // What ASP.NET reads as the application's configuration, as it stands:
    // enough to tell that it changed since a creation failed. The root and
    // its bin count too, so that a root or an assembly put in place later is
    // tried as well.
    static string ConfigStamp(string docroot)
    {
        var stamp = new StringBuilder();
        foreach (string name in new[] { "web.config", "Web.config", "Web.Config" }) {
            try {
                var file = new FileInfo(Path.Combine(docroot, name));
                if (file.Exists)
                    stamp.Append(name).Append(':').Append(file.Length).Append(':')
                        .Append(file.LastWriteTimeUtc.Ticks).Append(';');
            } catch (Exception) {
                stamp.Append(name).Append(":?;");
            }
        }
        foreach (string dir in new[] { docroot, Path.Combine(docroot, "bin") }) {
            try {
                var info = new DirectoryInfo(dir);
                if (info.Exists)
                    stamp.Append(dir).Append(':').Append(info.LastWriteTimeUtc.Ticks).Append(';');
            } catch (Exception) {
                stamp.Append(dir).Append(":?;");
            }
        }
        return stamp.ToString();
    }

    static void UnloadDomainsSince(int[] before)
    {
        var known = new HashSet<int>(before);
        foreach (int id in Native.DomainIds()) {
            if (!known.Contains(id))
                Native.UnloadDomain(id);
        }
    }

    // Drops `host` from the cache if it is still the site's application.
    void Forget(int site, AspNetHost host)
    {
        lock (_creating) {
            AspNetHost cached;
            if (!_hosts.TryGetValue(site, out cached) || cached != host)
                return;
            var hosts = new Dictionary<int, AspNetHost>(_hosts);
            hosts.Remove(site);
            _hosts = hosts;
        }
    }

    static int Site(IntPtr block)
    {
        string text = Text.getEnvVar(block, "INSTANCE_ID");
        int site;
        if (!int.TryParse(text, System.Globalization.NumberStyles.AllowLeadingSign,
                          System.Globalization.CultureInfo.InvariantCulture, out site))
            throw new FormatException("INSTANCE_ID \"" + text + "\" is not a site number.");
        return site;
    }

    // Korva_PluginProc: 1 when ASP.NET completed the response, 0 when the
    // module answered with its error page. `state` is the request's two flags
    // (see RequestState), in memory that the native half owns for the call.
    static int PluginProc(IntPtr block, IntPtr state)
    {
        bool impersonating = false;
        int result = 0;
        try {
            unsafe {
                IntPtr token = IntPtr.Zero;
                HostFunctions.Of(block).Service(block, HostFunctions.KV_IMPERSONATION_TOKEN, 0, (IntPtr)(&token), 0);
                if (token != IntPtr.Zero && token != new IntPtr(-1))
                    impersonating = Native.Impersonate(token);
            }
            result = Server.Serve(block, state);
        } catch (ThreadAbortException) {
            // A late abort from an application being unloaded; the request
            // was answered for it, or gets the unloaded-application page.
            Thread.ResetAbort();
            result = 0;
        } catch (Exception e) {
            // Serve answers its own failures; this is for what escapes it.
            string text = e.ToString();
            Text.Log(block, text);
            RequestState.FailWith(state, block, text);
            result = 0;
        } finally {
            if (impersonating)
                Native.RevertToSelf();
        }
        // An abort that lands once the thread is back here must not go with
        // it into the host: the runtime would end the host's thread.
        ClearAbort();
        return result;
    }

    static void ClearAbort()
    {
        if ((Thread.CurrentThread.ThreadState & System.Threading.ThreadState.AbortRequested) == 0)
            return;
        try {
            Thread.ResetAbort();
        } catch (ThreadStateException) {
        }
    }

    int Serve(IntPtr block, IntPtr state)
    {
        try {
            int site = Site(block);
            AspNetHost host;
            if (!_hosts.TryGetValue(site, out host))
                host = InitHost(block, site);
            try {
                // Numbers, not pointers, cross into the application's domain:
                // the runtime copies them without remoting's serialisation.
                int outcome = host.ProcessRequest(block.ToInt64(), state.ToInt64());
                if (outcome != 2)
                    return outcome;
                // The request was answered for an application that ASP.NET
                // is unloading: the next one gets a new application.
                Forget(site, host);
                return 0;
            } catch (Exception e) {
                // The application is gone (ASP.NET unloaded it, for example
                // after its Web.config changed), or went while this request
                // was in it: the unloaded-application page, and only the
                // thread that still finds it in the cache drops it.
                if (!(e is AppDomainUnloadedException || e is ThreadAbortException))
                    throw;
                if (e is ThreadAbortException) {
                    Thread.ResetAbort();
                    Text.Log(block, RunningRequestMessage(block));
                }
                Forget(site, host);
                AnswerUnloaded(block, state);
                return 0;
            }
        } catch (ThreadAbortException) {
            // The application's unloading reached this thread after it left
            // the application.
            Thread.ResetAbort();
            AnswerUnloaded(block, state);
            return 0;
        } catch (Exception e) {
            string text = e.ToString();
            Text.Log(block, text);
            RequestState.FailWith(state, block, text);
            return 0;
        }
    }

    static void AnswerUnloaded(IntPtr block, IntPtr state)
    {
        string docroot = Text.getEnvVarOnce(block, "DOCUMENT_ROOT", 4096);
        RequestState.FailWith(state, block, UnloadedMessage + docroot);
    }

    internal static string RunningRequestMessage(IntPtr block)
    {
        return "aspnet_bridge: the application in " + Text.getEnvVar(block, "DOCUMENT_ROOT") +
               " was unloaded while a request for " + Text.getEnvVar(block, "REQUEST_URI") +
               " ran in it; that request gets the unloaded-application page";
    }

    // Korva_FreePlugin.
    static void FreePlugin()
    {
        try {
            lock (Server._creating) {
                foreach (AspNetHost host in Server._hosts.Values) {
                    try {
                        host.Stop();
                    } catch (ThreadAbortException) {
                        // An application that unloads on its own meanwhile (its
                        // Web.config changed) aborts this thread too; the
                        // others still get stopped.
                        Thread.ResetAbort();
                    } catch (Exception) {
                        // An application that is gone already needs no stopping.
                    }
                }
                Server._hosts = new Dictionary<int, AspNetHost>();
            }
        } catch (ThreadAbortException) {
            Thread.ResetAbort();
        }
        // The host's thread (the server's main thread, as it stops) must not
        // take an abort back with it: the runtime would end that thread, and
        // the server would never exit.
        ClearAbort();
    }

    // The module's error page (send_error).
    internal static void send_error(IntPtr block, string message)
    {
        Native.SendError(block, message);
    }
}

// Why a site has no application, with what its configuration looked like then.
sealed class FailedCreation
{
    public readonly string DocRoot;
    public readonly string Stamp;
    public readonly string Text;

    public FailedCreation(string docroot, string stamp, string text)
    {
        DocRoot = docroot;
        Stamp = stamp;
        Text = text;
    }
}

// A failed creation, told with the full text of what made it fail.
sealed class CreationFailedException : Exception
{
    readonly string _text;

    public CreationFailedException(string text) : base(text)
    {
        _text = text;
    }

    public override string ToString()
    {
        return _text;
    }
}

// Two flags in memory that the native half owns for the length of the
// request's call, seen alike from the default domain and from the
// application's domain while the request runs there.
static unsafe class RequestState
{
    internal const int HeadersSent = 1;
    internal const int Ended = 2;

    // Sets `flag`; true when this call set it.
    internal static bool Claim(IntPtr address, int flag)
    {
        int* p = (int*)address;
        for (;;) {
            int old = Volatile.Read(ref *p);
            if ((old & flag) != 0)
                return false;
            if (Interlocked.CompareExchange(ref *p, old | flag, old) == old)
                return true;
        }
    }

    internal static bool Has(IntPtr address, int flag)
    {
        return (Volatile.Read(ref *(int*)address) & flag) != 0;
    }

    // Ends a request that is still open: the error page while nothing has
    // been sent, otherwise just the end of what was sent.
    // The claim and the call that ends the request happen in a finally
    // block, where the runtime holds back a thread abort: an application
    // being unloaded aborts its threads again and again, and an abort between
    // the two would leave the request open for good.
    internal static void FailWith(IntPtr address, IntPtr block, string message)
    {
        try {
        } finally {
            if (Claim(address, Ended)) {
                if (Claim(address, HeadersSent))
                    Application.send_error(block, message);
                else
                    HostFunctions.Of(block).Service(block, HostFunctions.KV_END_REQUEST, 0, IntPtr.Zero, 0);
            }
        }
    }
}
