// One request inside the application's domain: answers ASP.NET's questions
// from the host's variables and sends the response through the host.
//
// ASP.NET may call these members from its own threads. Every member that
// reaches the host holds the request's lock and does nothing once the request
// has been detached: after Process returns, the block may be gone.
using System;
using System.Globalization;
using System.IO;
using System.Text;
using System.Threading;
using System.Web;
using System.Web.Hosting;
using Microsoft.Win32.SafeHandles;

public sealed unsafe class Request : SimpleWorkerRequest
{
    const int ChunkSize = 65536;

    IntPtr s;
    readonly IntPtr _state;
    readonly AspNetHost _host;
    readonly string[] _knownRequestHeaders = new string[RequestHeaderMaximum];
    bool _specialCaseStaticFileHeaders;
    bool headers_sent;
    string _rawUrl, _hostName, _serverName;
    string _headers = string.Empty;
    readonly AutoResetEvent _requestProcessedEvent = new AutoResetEvent(false);

    readonly object _lock = new object();
    bool _detached;

    public Request(IntPtr block, IntPtr state, AspNetHost host) : base(string.Empty, string.Empty, null)
    {
        s = block;
        _state = state;
        _host = host;
    }

    // HttpRuntime.ProcessRequest, then the wait for the end of the request.
    internal bool Process()
    {
        try {
            HttpRuntime.ProcessRequest(this);
            _requestProcessedEvent.WaitOne();
            return true;
        } catch (ThreadAbortException) {
            // Only the unloading of this domain aborts a thread waiting here;
            // the module answers for the unloaded application once the thread
            // is back in the default domain.
            throw;
        } catch (Exception e) {
            string text = e.ToString();
            lock (_lock) {
                if (!_detached) {
                    Text.Log(s, text);
                    RequestState.FailWith(_state, s, text);
                }
            }
            return false;
        } finally {
            lock (_lock) {
                _detached = true;
            }
        }
    }

    string Var(string name)
    {
        lock (_lock) {
            return _detached ? string.Empty : Text.getEnvVar(s, name);
        }
    }

    static int Number(string text)
    {
        int n;
        return int.TryParse(text, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out n) ? n : 0;
    }

    // ---------------------------------------------------------------- request

    public override string GetQueryString()
    {
        return Var("QUERY_STRING");
    }

    public override string GetRawUrl()
    {
        if (_rawUrl == null)
            _rawUrl = Var("REQUEST_URI");
        return _rawUrl;
    }

    public override string GetUriPath()
    {
        string url = GetRawUrl();
        int q = url.IndexOf('?');
        return q < 0 ? url : url.Substring(0, q);
    }

    public override string GetHttpVerbName()
    {
        return Var("REQUEST_METHOD");
    }

    public override string GetHttpVersion()
    {
        return Var("SERVER_PROTOCOL");
    }

    public override string GetRemoteAddress()
    {
        return Var("REMOTE_ADDR");
    }

    public override int GetRemotePort()
    {
        return Number(Var("REMOTE_PORT"));
    }

    public override string GetLocalAddress()
    {
        if (_hostName == null)
            _hostName = Var("SERVER_ADDR");
        return _hostName;
    }

    public override int GetLocalPort()
    {
        return Number(Var("SERVER_PORT"));
    }

    public override string GetServerName()
    {
        if (_serverName == null)
            _serverName = Var("SERVER_NAME");
        return _serverName;
    }

    public override bool IsSecure()
    {
        return Var("HTTPS") == "on";
    }

    public override long GetConnectionID()
    {
        return s.ToInt64();
    }

    public override string GetFilePath()
    {
        return Var("SCRIPT_NAME");
    }

    public override string GetFilePathTranslated()
    {
        return Var("PATH_TRANSLATED");
    }

    public override string GetAppPath()
    {
        return "/";
    }

    public override string GetAppPathTranslated()
    {
        return Var("DOCUMENT_ROOT");
    }

    public override string GetPathInfo()
    {
        return string.Empty;
    }

    public override string GetServerVariable(string name)
    {
        return Var(name);
    }

    public override string GetUnknownRequestHeader(string name)
    {
        string value = Var("HTTP_" + name.ToUpperInvariant().Replace('-', '_'));
        return value.Length == 0 ? null : value;
    }

    public override string GetKnownRequestHeader(int index)
    {
        if (index < 0 || index >= RequestHeaderMaximum)
            return null;
        if (_knownRequestHeaders[index] == null)
            _knownRequestHeaders[index] = GetUnknownRequestHeader(GetKnownRequestHeaderName(index));
        return _knownRequestHeaders[index];
    }

    // Every request header that ASP.NET has no index for. ASP.NET builds
    // Request.Headers (and the HTTP_ server variables) from these, so without
    // them a page would never see X-Forwarded-For and its kind. The host lists
    // them in ALL_HTTP as "HTTP_NAME:value" lines; the names come back in the
    // usual spelling (X-Forwarded-For), which is case-insensitive anyway.
    public override string[][] GetUnknownRequestHeaders()
    {
        var headers = new System.Collections.Generic.List<string[]>();
        foreach (string line in Var("ALL_HTTP").Split(new[] { "\r\n", "\n" }, StringSplitOptions.RemoveEmptyEntries)) {
            int colon = line.IndexOf(':');
            if (colon <= 5 || !line.StartsWith("HTTP_", StringComparison.Ordinal))
                continue;
            string name = HeaderName(line.Substring(5, colon - 5));
            if (GetKnownRequestHeaderIndex(name) >= 0)
                continue;
            headers.Add(new[] { name, line.Substring(colon + 1) });
        }
        return headers.ToArray();
    }

    static string HeaderName(string variable)
    {
        string[] words = variable.ToLowerInvariant().Split('_');
        for (int i = 0; i < words.Length; i++) {
            if (words[i].Length > 0)
                words[i] = char.ToUpperInvariant(words[i][0]) + words[i].Substring(1);
        }
        return string.Join("-", words);
    }

    public override byte[] GetPreloadedEntityBody()
    {
        return new byte[0];
    }

    public override bool IsEntireEntityBodyIsPreloaded()
    {
        return false;
    }

    public override int ReadEntityBody(byte[] buffer, int size)
    {
        if (buffer == null || size <= 0)
            return 0;
        if (size > buffer.Length)
            size = buffer.Length;
        lock (_lock) {
            if (_detached)
                return 0;
            uint read = 0;
            fixed (byte* p = buffer) {
                if (HostFunctions.Of(s).ReadBody(s, p, (uint)size, &read) != 1)
                    return 0;
            }
            return (int)Math.Min(read, (uint)size);
        }
    }

    public override string MapPath(string path)
    {
        if (!string.IsNullOrEmpty(path)) {
            string physical;
            if (_host.MapClientScriptFileRequest(path, out physical))
                return physical;
        }
        // The request's own file is where the host mapped it (a rewrite may
        // have moved it); ASP.NET asks for other paths of the application
        // too (its configuration, App_Code, bin), which lie under its root.
        if (string.IsNullOrEmpty(path) || path == GetFilePath())
            return GetFilePathTranslated();
        return UnderRoot(GetAppPathTranslated(), path);
    }

    // `root` + the virtual path's segments; "." and ".." are resolved and
    // never climb above the root.
    static string UnderRoot(string root, string path)
    {
        var parts = new System.Collections.Generic.List<string>();
        foreach (string part in path.Replace('\\', '/').Split('/')) {
            if (part.Length == 0 || part == "." || part == "~")
                continue;
            if (part == "..") {
                if (parts.Count > 0)
                    parts.RemoveAt(parts.Count - 1);
                continue;
            }
            parts.Add(part);
        }
        if (parts.Count == 0)
            return root;
        return root.TrimEnd(Path.DirectorySeparatorChar) + Path.DirectorySeparatorChar +
               string.Join(Path.DirectorySeparatorChar.ToString(), parts.ToArray());
    }

    // ---------------------------------------------------------------- response

    public override void SendStatus(int statusCode, string statusDescription)
    {
        _headers = "Status: " + statusCode.ToString(CultureInfo.InvariantCulture) + " " + statusDescription + "\r\n";
    }

    public override void SendKnownResponseHeader(int index, string value)
    {
        switch (index) {
        case HeaderConnection:
        case HeaderDate:
        case HeaderServer:
            return;
        case HeaderAcceptRanges:
            if (value == "bytes") {
                _specialCaseStaticFileHeaders = true;
                return;
            }
            break;
        case HeaderExpires:
        case HeaderLastModified:
            if (_specialCaseStaticFileHeaders)
                return;
            break;
        }
        _headers += GetKnownResponseHeaderName(index) + ": " + value + "\r\n";
    }

    public override void SendUnknownResponseHeader(string name, string value)
    {
        _headers += name + ": " + value + "\r\n";
    }

    public override void SendCalculatedContentLength(int contentLength)
    {
        _headers += "Content-Length: " + contentLength.ToString(CultureInfo.InvariantCulture) + "\r\n";
    }

    public override void SendCalculatedContentLength(long contentLength)
    {
        _headers += "Content-Length: " + contentLength.ToString(CultureInfo.InvariantCulture) + "\r\n";
    }

    public override bool HeadersSent()
    {
        return headers_sent;
    }

    // Caller holds _lock and the request is attached.
    void SendHeadersLocked()
    {
        if (headers_sent)
            return;
        headers_sent = true;
        if (RequestState.Claim(_state, RequestState.HeadersSent))
            Text.ServiceText(s, HostFunctions.KV_SEND_HEADERS, 0, _headers);
    }

    void Write(byte* data, int length)
    {
        lock (_lock) {
            if (_detached || RequestState.Has(_state, RequestState.Ended))
                return;
            SendHeadersLocked();
            if (length > 0)
                HostFunctions.Of(s).WriteBody(s, data, (uint)length);
        }
    }

    public override void SendResponseFromMemory(byte[] data, int length)
    {
        if (data == null)
            length = 0;
        else if (length > data.Length)
            length = data.Length;
        if (length <= 0) {
            Write(null, 0);
            return;
        }
        fixed (byte* p = data)
            Write(p, length);
    }

    public override void SendResponseFromMemory(IntPtr data, int length)
    {
        Write(data == IntPtr.Zero ? null : (byte*)data, data == IntPtr.Zero ? 0 : length);
    }

    public override void SendResponseFromFile(string filename, long offset, long length)
    {
        if (length == 0)
            return;
        using (var stream = new FileStream(filename, FileMode.Open, FileAccess.Read, FileShare.Read))
            SendFromStream(stream, offset, length);
    }

    public override void SendResponseFromFile(IntPtr handle, long offset, long length)
    {
        if (length == 0)
            return;
        // The handle stays the caller's.
        using (var stream = new FileStream(new SafeFileHandle(handle, false), FileAccess.Read))
            SendFromStream(stream, offset, length);
    }

    void SendFromStream(FileStream stream, long offset, long length)
    {
        long size = stream.Length;
        if (length == -1)
            length = size - offset;
        if (length <= 0 || offset < 0 || length > size - offset)
            return;
        if (offset > 0)
            stream.Seek(offset, SeekOrigin.Begin);
        byte[] chunk = new byte[Math.Min(length, ChunkSize)];
        while (length > 0) {
            int want = (int)Math.Min(length, ChunkSize);
            int got = ReadFully(stream, chunk, want);
            // A file that turned out shorter than it said: what was read goes
            // out, and the rest is not made up.
            if (got > 0)
                SendResponseFromMemory(chunk, got);
            if (got < want)
                return;
            length -= got;
        }
    }

    static int ReadFully(Stream stream, byte[] buffer, int count)
    {
        int total = 0;
        while (total < count) {
            int n = stream.Read(buffer, total, count - total);
            if (n <= 0)
                break;
            total += n;
        }
        return total;
    }

    public override void FlushResponse(bool finalFlush)
    {
        lock (_lock) {
            if (_detached || RequestState.Has(_state, RequestState.Ended))
                return;
            SendHeadersLocked();
        }
    }

    public override void EndOfRequest()
    {
        End();
    }

    // ASP.NET's error paths close the connection instead of ending the request.
    public override void CloseConnection()
    {
        End();
    }

    void End()
    {
        lock (_lock) {
            if (!_detached && !RequestState.Has(_state, RequestState.Ended)) {
                SendHeadersLocked();
                if (RequestState.Claim(_state, RequestState.Ended))
                    HostFunctions.Of(s).Service(s, HostFunctions.KV_END_REQUEST, 0, IntPtr.Zero, 0);
            }
        }
        _requestProcessedEvent.Set();
    }
}
