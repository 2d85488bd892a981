// The least System.Web host there is, for bench/run aspnet: one application
// created with ApplicationHost.CreateApplicationHost, and THREADS threads that
// each hand ProcessRequest one SimpleWorkerRequest after another for SECONDS,
// with no network, no parsing and no host between them. What it reaches is
// what the ASP.NET pipeline itself costs on this runtime.
//
//   mono aspnet_host.exe SITE_DIR PAGE SECONDS THREADS [BODY_FILE]
//
// The assembly must also lie in SITE_DIR/bin, where the application's domain
// finds it. Prints one line:
//   requests N seconds S cpu_ms C major_gc M minor_gc m bytes B
// A session page keeps its session: each thread sends back the cookie it got.
using System;
using System.Diagnostics;
using System.IO;
using System.Threading;
using System.Web;
using System.Web.Hosting;

public static class BenchMain
{
    public static int Main(string[] args)
    {
        if (args.Length < 4) {
            Console.Error.WriteLine("usage: aspnet_host.exe SITE_DIR PAGE SECONDS THREADS [BODY_FILE]");
            return 2;
        }
        string site = Path.GetFullPath(args[0]);
        byte[] body = args.Length > 4 ? File.ReadAllBytes(args[4]) : null;
        var host = (BenchHost)ApplicationHost.CreateApplicationHost(typeof(BenchHost), "/", site);
        Console.WriteLine(host.Run(args[1], double.Parse(args[2], System.Globalization.CultureInfo.InvariantCulture),
                                   int.Parse(args[3]), body));
        return 0;
    }
}

public sealed class BenchHost : MarshalByRefObject
{
    public override object InitializeLifetimeService()
    {
        return null;
    }

    public string Run(string page, double seconds, int threads, byte[] body)
    {
        // Warm-up: compile the page and fill the caches.
        var warm = new BenchRequest(page, body, null);
        for (int i = 0; i < 200; i++)
            warm.Serve();

        long requests = 0, bytes = 0;
        int major = GC.CollectionCount(GC.MaxGeneration), minor = GC.CollectionCount(0);
        TimeSpan cpu = Process.GetCurrentProcess().TotalProcessorTime;
        var clock = Stopwatch.StartNew();
        var until = TimeSpan.FromSeconds(seconds);
        var workers = new Thread[threads];
        for (int t = 0; t < threads; t++) {
            workers[t] = new Thread(() => {
                var r = new BenchRequest(page, body, null);
                long n = 0, b = 0;
                while (clock.Elapsed < until) {
                    b += r.Serve();
                    n++;
                }
                Interlocked.Add(ref requests, n);
                Interlocked.Add(ref bytes, b);
            });
            workers[t].Start();
        }
        foreach (Thread w in workers)
            w.Join();
        double elapsed = clock.Elapsed.TotalSeconds;
        double cpuMs = (Process.GetCurrentProcess().TotalProcessorTime - cpu).TotalMilliseconds;
        return string.Format(System.Globalization.CultureInfo.InvariantCulture,
                             "requests {0} seconds {1:F2} cpu_ms {2:F0} major_gc {3} minor_gc {4} bytes {5}",
                             requests, elapsed, cpuMs, GC.CollectionCount(GC.MaxGeneration) - major,
                             GC.CollectionCount(0) - minor, bytes);
    }
}

// One thread's requests, one after another: the same object answers
// ASP.NET's questions for each of them in turn.
sealed class BenchRequest : SimpleWorkerRequest
{
    readonly byte[] _body;
    string _cookie;
    long _sent;
    bool _ended;
    readonly object _lock = new object();

    public BenchRequest(string page, byte[] body, string cookie) : base(page, string.Empty, TextWriter.Null)
    {
        _body = body;
        _cookie = cookie;
    }

    // Runs one request to its end; the bytes of body it produced.
    public long Serve()
    {
        _sent = 0;
        _ended = false;
        HttpRuntime.ProcessRequest(this);
        lock (_lock) {
            while (!_ended)
                Monitor.Wait(_lock);
        }
        return _sent;
    }

    public override string GetHttpVerbName()
    {
        return _body == null ? "GET" : "POST";
    }

    public override string GetKnownRequestHeader(int index)
    {
        switch (index) {
        case HeaderContentLength:
            return _body == null ? null : _body.Length.ToString();
        case HeaderContentType:
            return _body == null ? null : "application/octet-stream";
        case HeaderCookie:
            return _cookie;
        case HeaderHost:
            return "localhost";
        }
        return null;
    }

    public override byte[] GetPreloadedEntityBody()
    {
        return _body;
    }

    public override bool IsEntireEntityBodyIsPreloaded()
    {
        return _body != null;
    }

    public override int ReadEntityBody(byte[] buffer, int size)
    {
        return 0;
    }

    public override void SendUnknownResponseHeader(string name, string value)
    {
        if (string.Equals(name, "Set-Cookie", StringComparison.OrdinalIgnoreCase))
            KeepCookie(value);
    }

    public override void SendKnownResponseHeader(int index, string value)
    {
        if (index == HeaderSetCookie)
            KeepCookie(value);
    }

    void KeepCookie(string value)
    {
        int semicolon = value.IndexOf(';');
        _cookie = semicolon < 0 ? value : value.Substring(0, semicolon);
    }

    public override void SendResponseFromMemory(byte[] data, int length)
    {
        _sent += length;
    }

    public override void SendResponseFromMemory(IntPtr data, int length)
    {
        _sent += length;
    }

    public override void FlushResponse(bool finalFlush)
    {
    }

    public override void EndOfRequest()
    {
        lock (_lock) {
            _ended = true;
            Monitor.PulseAll(_lock);
        }
    }
}
