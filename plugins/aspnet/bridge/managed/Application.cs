// The module in the server's default application domain: set-up, the cache of
// ASP.NET applications by site number, and the request entry. The native half
// calls InitPlugin, PluginProc and FreePlugin.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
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
    // Applications by INSTANCE_ID; read and changed only under Server's monitor.
    public readonly Dictionary<int, AspNetHost> Hosts = new Dictionary<int, AspNetHost>();

    const string AspNetKey = "Software\\Microsoft\\ASP.NET";
    const string FrameworkKey = "Software\\Microsoft\\.NETFramework";
    internal const string RuntimeDirectory = "v4.0.30319";
    const string UnloadedMessage =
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
                UseTemporaryDirectory(dir);
            }
            return true;
        } catch (Exception e) {
            string text = e.ToString();
            Text.Log(block, text);
            Console.Error.WriteLine(text);
            return false;
        }
    }

    // ASP.NET compiles into a directory under Path.GetTempPath(), shared by
    // every application, and empties it whenever it creates an application.
    // aspnet_bridge started the runtime with TMPDIR naming this directory and
    // with that emptying turned off: it is emptied once, now, never while
    // another site's compiled pages are in use. Reading the temporary path
    // here fixes it for the runtime's lifetime, so that the server's own
    // TMPDIR can be given back.
    static void UseTemporaryDirectory(string dir)
    {
        foreach (string sub in Directory.GetDirectories(dir)) {
            try {
                Directory.Delete(sub, true);
            } catch (Exception) {
                // Left for the next start.
            }
        }
        Path.GetTempPath();
    }

    // Application::InitHost.
    AspNetHost InitHost(IntPtr block)
    {
        lock (typeof(Application)) {
            if (string.IsNullOrEmpty(InstallPath))
                InstallPath = SetupInstallPathAndConfigureAspNetIfNeeded();
        }
        string docroot = Text.getEnvVar(block, "DOCUMENT_ROOT");
        int site = Site(block);
        lock (this) {
            AspNetHost host;
            if (Hosts.TryGetValue(site, out host))
                return host;
            host = (AspNetHost)ApplicationHost.CreateApplicationHost(typeof(AspNetHost), "/", docroot);
            host.Init((InstallPath ?? string.Empty).ToLowerInvariant(), this, site);
            host.GetDomain();
            Hosts.Add(site, host);
            return host;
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
    // module answered with its error page.
    static int PluginProc(IntPtr block)
    {
        bool impersonating = false;
        try {
            unsafe {
                IntPtr token = IntPtr.Zero;
                HostFunctions.Of(block).Service(block, HostFunctions.KV_IMPERSONATION_TOKEN, 0, (IntPtr)(&token), 0);
                if (token != IntPtr.Zero && token != new IntPtr(-1))
                    impersonating = Native.Impersonate(token);
            }
            return Server.Serve(block);
        } catch (Exception e) {
            // Serve answers its own failures; this is for what escapes it.
            string text = e.ToString();
            Text.Log(block, text);
            Native.SendError(block, text);
            if (e is ThreadAbortException)
                Thread.ResetAbort();
            return 0;
        } finally {
            if (impersonating)
                Native.RevertToSelf();
        }
    }

    int Serve(IntPtr block)
    {
        // Shared by this domain and the application's: whether the headers
        // went out and whether the request was ended, so that it ends once.
        var state = new RequestState();
        try {
            int site = Site(block);
            AspNetHost host = null;
            bool unloaded = false;
            lock (this) {
                if (Hosts.TryGetValue(site, out host)) {
                    try {
                        host.GetDomain();
                    } catch (AppDomainUnloadedException) {
                        Hosts.Remove(site);
                        unloaded = true;
                    }
                }
            }
            if (unloaded) {
                AnswerUnloaded(block, state);
                return 0;
            }
            if (host == null)
                host = InitHost(block);
            try {
                return host.ProcessRequest(block, state.Address) ? 1 : 0;
            } catch (Exception e) {
                // The application went away while this request was on its
                // way in or waiting in it: the same answer as for one found
                // unloaded, and only the thread that still finds it in the
                // cache drops it.
                if (!(e is AppDomainUnloadedException || e is ThreadAbortException))
                    throw;
                if (e is ThreadAbortException)
                    Thread.ResetAbort();
                lock (this) {
                    AspNetHost cached;
                    if (Hosts.TryGetValue(site, out cached) && cached == host)
                        Hosts.Remove(site);
                }
                AnswerUnloaded(block, state);
                return 0;
            }
        } catch (Exception e) {
            string text = e.ToString();
            Text.Log(block, text);
            state.FailWith(block, text);
            if (e is ThreadAbortException)
                Thread.ResetAbort();
            return 0;
        } finally {
            state.Dispose();
        }
    }

    static void AnswerUnloaded(IntPtr block, RequestState state)
    {
        string docroot = Text.getEnvVarOnce(block, "DOCUMENT_ROOT", 4096);
        state.FailWith(block, UnloadedMessage + docroot);
    }

    // Korva_FreePlugin.
    static void FreePlugin()
    {
        lock (Server) {
            foreach (AspNetHost host in Server.Hosts.Values) {
                try {
                    host.Stop();
                } catch (Exception) {
                    // An application that is gone already needs no stopping.
                }
            }
            Server.Hosts.Clear();
        }
    }

    // The module's error page (send_error).
    internal static void send_error(IntPtr block, string message)
    {
        Native.SendError(block, message);
    }
}

// Two flags in unmanaged memory, seen alike from the default domain and from
// the application's domain while the request runs there.
sealed unsafe class RequestState : IDisposable
{
    internal const int HeadersSent = 1;
    internal const int Ended = 2;

    public IntPtr Address;

    public RequestState()
    {
        Address = Marshal.AllocHGlobal(sizeof(int));
        *(int*)Address = 0;
    }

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
    internal static void FailWith(IntPtr address, IntPtr block, string message)
    {
        if (!Claim(address, Ended))
            return;
        if (Claim(address, HeadersSent))
            Application.send_error(block, message);
        else
            HostFunctions.Of(block).Service(block, HostFunctions.KV_END_REQUEST, 0, IntPtr.Zero, 0);
    }

    internal void FailWith(IntPtr block, string message)
    {
        FailWith(Address, block, message);
    }

    public void Dispose()
    {
        if (Address != IntPtr.Zero) {
            Marshal.FreeHGlobal(Address);
            Address = IntPtr.Zero;
        }
    }
}
