// What the managed half asks of the native half (internal calls registered by
// aspnet_bridge when it starts the runtime) and of the host (the functions in
// the block, called through delegates over their pointers).
using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;

static class Native
{
    // The module's error page (GBK, as it declares) with the message, then the end of the request.
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern void SendError(IntPtr block, string message);

    // The registry under HKEY_LOCAL_MACHINE (the server's registry file).
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern bool RegistryKeyExists(string key);
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern string RegistryGetText(string key, string name);
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern bool RegistryCreateKey(string key);
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern bool RegistrySetText(string key, string name, string value);

    // Path.GetTempPath() for the whole process, and for the calling thread
    // alone while it creates an application (null gives it back).
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern void SetTempBase(string path);
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern void SetTempForThread(string path);
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern string ServerRoot();

    // The numbers of the live application domains other than this one, and
    // the unloading of one of them.
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern int[] DomainIds();
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern bool UnloadDomain(int id);

    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern bool Impersonate(IntPtr token);
    [MethodImpl(MethodImplOptions.InternalCall)]
    internal static extern void RevertToSelf();
}

// The host's functions, read from a block. Every block carries the same four
// functions, so the delegates are made once per application domain and only
// remade should a block ever carry others.
unsafe sealed class HostFunctions
{
    internal const int KV_LOG = 1;
    internal const int KV_SEND_HEADERS = 4;
    internal const int KV_END_REQUEST = 5;
    internal const int KV_IMPERSONATION_TOKEN = 10;

    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    internal delegate int ServiceFn(IntPtr s, int code, int param, IntPtr data, uint extra);
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    internal delegate int GetVariableFn(IntPtr s, byte* name, byte* buffer, uint* size);
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    internal delegate int ReadBodyFn(IntPtr s, byte* buffer, uint capacity, uint* read);
    [UnmanagedFunctionPointer(CallingConvention.Winapi)]
    internal delegate int WriteBodyFn(IntPtr s, byte* data, uint length);

    readonly IntPtr service, getVariable, readBody, writeBody;
    internal readonly ServiceFn Service;
    internal readonly GetVariableFn GetVariable;
    internal readonly ReadBodyFn ReadBody;
    internal readonly WriteBodyFn WriteBody;

    static volatile HostFunctions current;

    HostFunctions(IntPtr s, IntPtr g, IntPtr r, IntPtr w)
    {
        service = s;
        getVariable = g;
        readBody = r;
        writeBody = w;
        Service = (ServiceFn)Marshal.GetDelegateForFunctionPointer(s, typeof(ServiceFn));
        GetVariable = (GetVariableFn)Marshal.GetDelegateForFunctionPointer(g, typeof(GetVariableFn));
        ReadBody = (ReadBodyFn)Marshal.GetDelegateForFunctionPointer(r, typeof(ReadBodyFn));
        WriteBody = (WriteBodyFn)Marshal.GetDelegateForFunctionPointer(w, typeof(WriteBodyFn));
    }

    // The block's fields: three host words, then Service, GetVariable, ReadBody, WriteBody.
    internal static HostFunctions Of(IntPtr block)
    {
        IntPtr* fields = (IntPtr*)block + 3;
        IntPtr s = fields[0], g = fields[1], r = fields[2], w = fields[3];
        HostFunctions f = current;
        if (f != null && f.service == s && f.getVariable == g && f.readBody == r && f.writeBody == w)
            return f;
        f = new HostFunctions(s, g, r, w);
        current = f;
        return f;
    }
}

// Texts across the interface: the system's ANSI code page, UTF-8 here.
static unsafe class Text
{
    const uint FirstOffer = 1024;
    static readonly Encoding Strict = new UTF8Encoding(false, true);
    static readonly Encoding Lenient = new UTF8Encoding(false, false);

    internal const string ConversionFailure =
        "Failed to convert a managed string from wide characters to the multibyte code page.";

    // A managed text as a NUL-terminated byte string for the host.
    internal static byte[] getUnmanagedString(string text)
    {
        if (string.IsNullOrEmpty(text))
            return new byte[1];
        try {
            byte[] bytes = new byte[Strict.GetByteCount(text) + 1];
            Strict.GetBytes(text, 0, text.Length, bytes, 0);
            return bytes;
        } catch (EncoderFallbackException) {
            throw new InvalidOperationException(ConversionFailure);
        }
    }

    static string Decode(byte* buffer, uint capacity)
    {
        int length = 0;
        while (length < capacity && buffer[length] != 0)
            length++;
        if (length == 0)
            return string.Empty;
        return new string((sbyte*)buffer, 0, length, Lenient);
    }

    // A server variable; one the host does not know reads as the empty text.
    internal static string getEnvVar(IntPtr block, string name)
    {
        return getEnvVar(HostFunctions.Of(block), block, getUnmanagedString(name));
    }

    // The same with the host's functions and the encoded name at hand.
    internal static string getEnvVar(HostFunctions host, IntPtr block, byte[] n)
    {
        fixed (byte* pn = n) {
            byte* first = stackalloc byte[(int)FirstOffer];
            first[0] = 0;
            uint size = FirstOffer;
            if (host.GetVariable(block, pn, first, &size) == 1)
                return Decode(first, FirstOffer);
            if (size <= FirstOffer)
                return string.Empty;
            byte[] big = new byte[size];
            fixed (byte* pb = big) {
                uint capacity = size;
                if (host.GetVariable(block, pn, pb, &size) != 1)
                    return string.Empty;
                return Decode(pb, capacity);
            }
        }
    }

    // One read with a buffer of a fixed size, as for DOCUMENT_ROOT in the unloaded-application message.
    internal static string getEnvVarOnce(IntPtr block, string name, uint capacity)
    {
        HostFunctions host = HostFunctions.Of(block);
        byte[] n = getUnmanagedString(name);
        byte[] buffer = new byte[capacity];
        fixed (byte* pn = n)
        fixed (byte* pb = buffer) {
            uint size = capacity;
            if (host.GetVariable(block, pn, pb, &size) != 1)
                return string.Empty;
            return Decode(pb, capacity);
        }
    }

    // Service with a text argument: data is the address of a variable holding the text.
    internal static int ServiceText(IntPtr block, int code, int param, string text)
    {
        HostFunctions host = HostFunctions.Of(block);
        byte[] bytes = getUnmanagedString(text);
        fixed (byte* p = bytes) {
            IntPtr variable = (IntPtr)p;
            return host.Service(block, code, param, (IntPtr)(&variable), 0);
        }
    }

    internal static void Log(IntPtr block, string message)
    {
        try {
            ServiceText(block, HostFunctions.KV_LOG, 0, message);
        } catch (Exception) {
            // A message that cannot be passed on is not worth failing a request for.
        }
    }
}
