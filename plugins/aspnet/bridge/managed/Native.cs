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

    readonly IntPtr[] pointers;
    internal readonly ServiceFn Service;
    internal readonly GetVariableFn GetVariable;
    internal readonly ReadBodyFn ReadBody;
    internal readonly WriteBodyFn WriteBody;

    static volatile HostFunctions current;

    HostFunctions(IntPtr[] p)
    {
        pointers = p;
        Service = (ServiceFn)Marshal.GetDelegateForFunctionPointer(p[0], typeof(ServiceFn));
        GetVariable = (GetVariableFn)Marshal.GetDelegateForFunctionPointer(p[1], typeof(GetVariableFn));
        ReadBody = (ReadBodyFn)Marshal.GetDelegateForFunctionPointer(p[2], typeof(ReadBodyFn));
        WriteBody = (WriteBodyFn)Marshal.GetDelegateForFunctionPointer(p[3], typeof(WriteBodyFn));
    }

    // The block's fields: three host words, then Service, GetVariable, ReadBody, WriteBody.
    internal static HostFunctions Of(IntPtr block)
    {
        var p = new IntPtr[4];
        for (int i = 0; i < 4; i++)
            p[i] = Marshal.ReadIntPtr(block, (3 + i) * IntPtr.Size);
        HostFunctions f = current;
        if (f != null && f.pointers[0] == p[0] && f.pointers[1] == p[1] && f.pointers[2] == p[2] &&
            f.pointers[3] == p[3])
            return f;
        f = new HostFunctions(p);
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
        byte[] bytes = new byte[length];
        Marshal.Copy((IntPtr)buffer, bytes, 0, length);
        return Lenient.GetString(bytes);
    }

    // A server variable; one the host does not know reads as the empty text.
    internal static string getEnvVar(IntPtr block, string name)
    {
        HostFunctions host = HostFunctions.Of(block);
        byte[] n = getUnmanagedString(name);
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
