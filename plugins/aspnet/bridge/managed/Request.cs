// One request inside the application's domain: answers ASP.NET's questions
// from the host's variables and sends the response through the host.
//
// ASP.NET may call these members from its own threads. Every member that
// reaches the host holds the request's lock and does nothing once the request
// has been detached: after Process returns, the block may be gone.
using System;
using System.Collections.Generic;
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

    // The variables a request asks for, each read from the host at most once.
    const int QueryString = 0, RequestUri = 1, RequestMethod = 2, ServerProtocol = 3, RemoteAddr = 4,
              RemotePort = 5, ServerAddr = 6, ServerPort = 7, ServerName = 8, Https = 9, ScriptName = 10,
              PathTranslated = 11, DocumentRoot = 12, AllHttp = 13;
    static readonly string[] s_varNames = {
        "QUERY_STRING", "REQUEST_URI", "REQUEST_METHOD", "SERVER_PROTOCOL", "REMOTE_ADDR", "REMOTE_PORT",
        "SERVER_ADDR", "SERVER_PORT", "SERVER_NAME", "HTTPS", "SCRIPT_NAME", "PATH_TRANSLATED",
        "DOCUMENT_ROOT", "ALL_HTTP",
    };
    static readonly byte[][] s_encodedNames = EncodeNames();
    // "HTTP_ACCEPT_ENCODING" and so on, by ASP.NET's known header index.
    static readonly string[] s_knownHeaderVariables = KnownHeaderVariables();

    IntPtr s;
    readonly IntPtr _state;
    readonly AspNetHost _host;
    readonly HostFunctions _fns;
    // Whether ASP.NET was already unloading the application when the request came in.
    readonly bool _arrivedUnloading;
    readonly string[] _vars = new string[s_varNames.Length];
    Dictionary<string, string> _otherVars;
    // The request headers from ALL_HTTP, by variable name (HTTP_X_FORWARDED_FOR).
    Dictionary<string, string> _httpVars;
    readonly string[] _knownRequestHeaders = new string[RequestHeaderMaximum];
    long _knownRequestHeadersRead;  // one bit per index
    bool _specialCaseStaticFileHeaders;
    bool headers_sent;
    bool _unloaded;
    string _rawUrl;
    readonly StringBuilder _headers = new StringBuilder(256);

    // Guards the block: every member that reaches the host holds it and does
    // nothing once the request is detached. Also what Process waits on.
    readonly object _lock = new object();
    bool _detached;
    bool _ended;

    public Request(IntPtr block, IntPtr state, AspNetHost host) : base(string.Empty, string.Empty, null)
    {
        s = block;
        _state = state;
        _host = host;
        _fns = HostFunctions.Of(block);
        _arrivedUnloading = AspNetHost.Unloading;
    }

    static byte[][] EncodeNames()
    {
        var names = new byte[s_varNames.Length][];
        for (int i = 0; i < names.Length; i++)
            names[i] = Text.getUnmanagedString(s_varNames[i]);
        return names;
    }

    static string[] KnownHeaderVariables()
    {
        var names = new string[RequestHeaderMaximum];
        for (int i = 0; i < names.Length; i++)
            names[i] = HeaderVariable(GetKnownRequestHeaderName(i));
        return names;
    }

    static string HeaderVariable(string header)
    {
        return "HTTP_" + header.ToUpperInvariant().Replace('-', '_');
    }

    // HttpRuntime.ProcessRequest, then the wait for the end of the request
    // (ASP.NET may end it later, on another thread). 1 when ASP.NET answered,
    // 0 when the module did with its error page, 2 when the module answered
    // that the application is unloading.
    internal int Process()
    {
        try {
            HttpRuntime.ProcessRequest(this);
            lock (_lock) {
                while (!_ended)
                    Monitor.Wait(_lock);
                return _unloaded ? 2 : 1;
            }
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
            return 0;
        } finally {
            lock (_lock) {
                _detached = true;
            }
        }
    }

    // A variable of the fixed set, read once.
    string Var(int index)
    {
        string value = _vars[index];
        if (value != null)
            return value;
        lock (_lock) {
            if (_detached)
                return string.Empty;
            value = Text.getEnvVar(_fns, s, s_encodedNames[index]);
        }
        _vars[index] = value;
        return value;
    }

    // Any other variable, read once.
    string OtherVar(string name)
    {
        lock (_lock) {
            if (_otherVars == null)
                _otherVars = new Dictionary<string, string>(StringComparer.Ordinal);
            string value;
            if (_otherVars.TryGetValue(name, out value))
                return value;
            if (_detached)
                return string.Empty;
            value = Text.getEnvVar(_fns, s, Text.getUnmanagedString(name));
            _otherVars[name] = value;
            return value;
        }
    }

    // The host lists the request headers in ALL_HTTP as "HTTP_NAME:value"
    // lines, each also a variable of its own: one read gives them all.
    Dictionary<string, string> HttpVars()
    {
        Dictionary<string, string> vars = _httpVars;
        if (vars != null)
            return vars;
        vars = new Dictionary<string, string>(StringComparer.Ordinal);
        string all = Var(AllHttp);
        int at = 0;
        while (at < all.Length) {
            int end = all.IndexOf('\n', at);
            if (end < 0)
                end = all.Length;
            int stop = end > at && all[end - 1] == '\r' ? end - 1 : end;
            int colon = all.IndexOf(':', at, stop - at);
            if (colon > at)
                vars[all.Substring(at, colon - at)] = all.Substring(colon + 1, stop - colon - 1);
            at = end + 1;
        }
        _httpVars = vars;
        return vars;
    }

    string HttpVar(string variable)
    {
        string value;
        return HttpVars().TryGetValue(variable, out value) ? value : string.Empty;
    }

    static int Number(string text)
    {
        int n;
        return int.TryParse(text, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out n) ? n : 0;
    }

    // ---------------------------------------------------------------- request

    public override string GetQueryString()
    {
        return Var(QueryString);
    }

    // The URL as the client sent it, query included. REQUEST_URI carries the
    // query on hosts that keep it there; where it holds the path alone, the
    // query is put back from QUERY_STRING.
    public override string GetRawUrl()
    {
        if (_rawUrl == null) {
            string uri = Var(RequestUri);
            if (uri.IndexOf('?') < 0) {
                string query = Var(QueryString);
                if (query.Length > 0)
                    uri = uri + "?" + query;
            }
            _rawUrl = uri;
        }
        return _rawUrl;
    }

    public override string GetUriPath()
    {
        string url = Var(RequestUri);
        int q = url.IndexOf('?');
        return q < 0 ? url : url.Substring(0, q);
    }

    public override string GetHttpVerbName()
    {
        return Var(RequestMethod);
    }

    public override string GetHttpVersion()
    {
        return Var(ServerProtocol);
    }

    public override string GetRemoteAddress()
    {
        return Var(RemoteAddr);
    }

    public override int GetRemotePort()
    {
        return Number(Var(RemotePort));
    }

    public override string GetLocalAddress()
    {
        return Var(ServerAddr);
    }

    public override int GetLocalPort()
    {
        return Number(Var(ServerPort));
    }

    public override string GetServerName()
    {
        return Var(ServerName);
    }

    public override bool IsSecure()
    {
        return Var(Https) == "on";
    }

    public override long GetConnectionID()
    {
        return s.ToInt64();
    }

    public override string GetFilePath()
    {
        return Var(ScriptName);
    }

    public override string GetFilePathTranslated()
    {
        return Var(PathTranslated);
    }

    public override string GetAppPath()
    {
        return "/";
    }

    public override string GetAppPathTranslated()
    {
        return Var(DocumentRoot);
    }

    public override string GetPathInfo()
    {
        return string.Empty;
    }

    public override string GetServerVariable(string name)
    {
        if (name == null)
            return string.Empty;
        int index = Array.IndexOf(s_varNames, name);
        if (index >= 0)
            return Var(index);
        if (name.StartsWith("HTTP_", StringComparison.Ordinal))
            return HttpVar(name);
        return OtherVar(name);
    }

    public override string GetUnknownRequestHeader(string name)
    {
        if (name == null)
            return null;
        string value = HttpVar(HeaderVariable(name));
        return value.Length == 0 ? null : value;
    }

    public override string GetKnownRequestHeader(int index)
    {
        if (index < 0 || index >= RequestHeaderMaximum)
            return null;
        long bit = 1L << index;
        // Two threads racing here at worst look the header up twice.
        if ((_knownRequestHeadersRead & bit) == 0) {
            string value = HttpVar(s_knownHeaderVariables[index]);
            _knownRequestHeaders[index] = value.Length == 0 ? null : value;
            _knownRequestHeadersRead |= bit;
        }
        return _knownRequestHeaders[index];
    }

    // Every request header that ASP.NET has no index for. ASP.NET builds
    // Request.Headers (and the HTTP_ server variables) from these, so without
    // them a page would never see X-Forwarded-For and its kind. The host lists
    // them in ALL_HTTP as "HTTP_NAME:value" lines; the names come back in the
    // usual spelling (X-Forwarded-For), which is case-insensitive anyway.
    public override string[][] GetUnknownRequestHeaders()
    {
        var headers = new List<string[]>();
        foreach (KeyValuePair<string, string> pair in HttpVars()) {
            if (pair.Key.Length <= 5 || !pair.Key.StartsWith("HTTP_", StringComparison.Ordinal))
                continue;
            string name = HeaderName(pair.Key.Substring(5));
            if (GetKnownRequestHeaderIndex(name) >= 0)
                continue;
            headers.Add(new[] { name, pair.Value });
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
                if (_fns.ReadBody(s, p, (uint)size, &read) != 1)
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
        var parts = new List<string>();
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
        _headers.Length = 0;
        _headers.Append("Status: ").Append(statusCode.ToString(CultureInfo.InvariantCulture)).Append(' ')
            .Append(statusDescription).Append("\r\n");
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
        _headers.Append(GetKnownResponseHeaderName(index)).Append(": ").Append(value).Append("\r\n");
    }

    public override void SendUnknownResponseHeader(string name, string value)
    {
        _headers.Append(name).Append(": ").Append(value).Append("\r\n");
    }

    public override void SendCalculatedContentLength(int contentLength)
    {
        _headers.Append("Content-Length: ").Append(contentLength.ToString(CultureInfo.InvariantCulture)).Append("\r\n");
    }

    public override void SendCalculatedContentLength(long contentLength)
    {
        _headers.Append("Content-Length: ").Append(contentLength.ToString(CultureInfo.InvariantCulture)).Append("\r\n");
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
        if (AnswerUnloadingLocked())
            return;
        string headers = _headers.ToString();
        // Claimed and sent together (see RequestState.FailWith).
        try {
        } finally {
            if (RequestState.Claim(_state, RequestState.HeadersSent))
                Text.ServiceText(s, HostFunctions.KV_SEND_HEADERS, 0, headers);
        }
    }

    // While ASP.NET unloads the application it aborts the requests in it and
    // ends them as if they had finished (an empty 200), and answers those
    // that still come in with its own 503. As long as nothing has gone out,
    // such a request gets the unloaded-application page instead, like one
    // that finds the application gone. Caller holds _lock.
    bool AnswerUnloadingLocked()
    {
        if (!AspNetHost.Unloading || RequestState.Has(_state, RequestState.HeadersSent))
            return false;
        _unloaded = true;
        string docroot = Var(DocumentRoot);
        if (!_arrivedUnloading)
            Text.Log(s, Application.RunningRequestMessage(s));
        RequestState.FailWith(_state, s, Application.UnloadedMessage + docroot);
        return true;
    }

    void Write(byte* data, int length)
    {
        lock (_lock) {
            if (_detached || RequestState.Has(_state, RequestState.Ended))
                return;
            SendHeadersLocked();
            if (length > 0 && !RequestState.Has(_state, RequestState.Ended))
                _fns.WriteBody(s, data, (uint)length);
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
                // Claimed and ended together (see RequestState.FailWith).
                try {
                } finally {
                    if (RequestState.Claim(_state, RequestState.Ended))
                        _fns.Service(s, HostFunctions.KV_END_REQUEST, 0, IntPtr.Zero, 0);
                }
            }
            _ended = true;
            Monitor.PulseAll(_lock);
        }
    }
}
