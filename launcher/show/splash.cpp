// The splash of a GUI launcher (show.h): a borderless layered window with
// the packer's image, centred on the work area of the monitor under the
// cursor, with a bar of the bytes unpacked. It lives on a thread of its own
// that pumps its messages, so the unpack never waits for it. user32 and gdi32
// are loaded from the system folder here, only in launchers with a splash.
#include "show.h"

#include "splash_record.h"
#include "../../common/common.h"
#include "../../paths/paths.h"
#include "../../runtime/runtime.h"

namespace {

// user32 and gdi32, looked up: the launcher imports neither.
struct SplashApi {
  ATOM(WINAPI *RegisterClassExW)(const WNDCLASSEXW *);
  HWND(WINAPI *CreateWindowExW)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU, HINSTANCE, LPVOID);
  LRESULT(WINAPI *DefWindowProcW)(HWND, UINT, WPARAM, LPARAM);
  BOOL(WINAPI *UpdateLayeredWindow)(HWND, HDC, POINT *, SIZE *, HDC, POINT *, COLORREF, BLENDFUNCTION *, DWORD);
  BOOL(WINAPI *ShowWindow)(HWND, int);
  BOOL(WINAPI *DestroyWindow)(HWND);
  BOOL(WINAPI *PeekMessageW)(MSG *, HWND, UINT, UINT, UINT);
  LRESULT(WINAPI *DispatchMessageW)(const MSG *);
  DWORD(WINAPI *MsgWaitForMultipleObjects)(DWORD, const HANDLE *, BOOL, DWORD, DWORD);
  BOOL(WINAPI *GetCursorPos)(POINT *);
  HMONITOR(WINAPI *MonitorFromPoint)(POINT, DWORD);
  BOOL(WINAPI *GetMonitorInfoW)(HMONITOR, MONITORINFO *);
  BOOL(WINAPI *EnumWindows)(WNDENUMPROC, LPARAM);
  DWORD(WINAPI *GetWindowThreadProcessId)(HWND, DWORD *);
  BOOL(WINAPI *IsWindowVisible)(HWND);
  HDC(WINAPI *GetDC)(HWND);
  int(WINAPI *ReleaseDC)(HWND, HDC);
  HANDLE(WINAPI *SetThreadDpiAwarenessContext)(HANDLE);  // Windows 10 1607 on; may be missing
  HDC(WINAPI *CreateCompatibleDC)(HDC);
  HBITMAP(WINAPI *CreateDIBSection)(HDC, const BITMAPINFO *, UINT, void **, HANDLE, DWORD);
  HGDIOBJ(WINAPI *SelectObject)(HDC, HGDIOBJ);
  BOOL(WINAPI *DeleteObject)(HGDIOBJ);
  HFONT(WINAPI *CreateFontW)(int, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPCWSTR);
  COLORREF(WINAPI *SetTextColor)(HDC, COLORREF);
  int(WINAPI *SetBkMode)(HDC, int);
  BOOL(WINAPI *TextOutW)(HDC, int, int, LPCWSTR, int);
  BOOL(WINAPI *GetTextExtentPoint32W)(HDC, LPCWSTR, int, SIZE *);
};

SplashApi Api;
const unsigned char *Record;
uint32_t Width, Height, TimeoutMs;
const wchar_t *Text;  // in the record; TextLength units
uint32_t TextLength;
HANDLE CloseEvent;
HWND Window;
// The Child's job, once the run has put the Child in it (NoteChildJob).
HANDLE volatile ChildJob;
DWORD ChildId;  // the Child's process id once the splash has seen it

// The picture: a DIB the window is drawn from, and a mask for the text
// (GDI draws text without alpha, so it is drawn white on black there and
// blended in by its brightness).
HDC Canvas, MaskCanvas;
unsigned char *Pixels, *Mask;
HFONT Font;
int BarX, BarY, BarWidth, BarHeight, TextY, TextHeight;

bool Load(HMODULE module, const char *name, void *slot) {
  FARPROC p = module ? GetProcAddress(module, name) : nullptr;
  __builtin_memcpy(slot, &p, sizeof p);
  return p != nullptr;
}

bool LoadApi(void) {
  HMODULE user = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  HMODULE gdi = LoadLibraryExW(L"gdi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  Load(user, "SetThreadDpiAwarenessContext", &Api.SetThreadDpiAwarenessContext);
  return Load(user, "RegisterClassExW", &Api.RegisterClassExW) & Load(user, "CreateWindowExW", &Api.CreateWindowExW) &
         Load(user, "DefWindowProcW", &Api.DefWindowProcW) &
         Load(user, "UpdateLayeredWindow", &Api.UpdateLayeredWindow) & Load(user, "ShowWindow", &Api.ShowWindow) &
         Load(user, "DestroyWindow", &Api.DestroyWindow) & Load(user, "PeekMessageW", &Api.PeekMessageW) &
         Load(user, "DispatchMessageW", &Api.DispatchMessageW) &
         Load(user, "MsgWaitForMultipleObjects", &Api.MsgWaitForMultipleObjects) &
         Load(user, "GetCursorPos", &Api.GetCursorPos) & Load(user, "MonitorFromPoint", &Api.MonitorFromPoint) &
         Load(user, "GetMonitorInfoW", &Api.GetMonitorInfoW) & Load(user, "EnumWindows", &Api.EnumWindows) &
         Load(user, "GetWindowThreadProcessId", &Api.GetWindowThreadProcessId) &
         Load(user, "IsWindowVisible", &Api.IsWindowVisible) & Load(user, "GetDC", &Api.GetDC) &
         Load(user, "ReleaseDC", &Api.ReleaseDC) & Load(gdi, "CreateCompatibleDC", &Api.CreateCompatibleDC) &
         Load(gdi, "CreateDIBSection", &Api.CreateDIBSection) & Load(gdi, "SelectObject", &Api.SelectObject) &
         Load(gdi, "DeleteObject", &Api.DeleteObject) & Load(gdi, "CreateFontW", &Api.CreateFontW) &
         Load(gdi, "SetTextColor", &Api.SetTextColor) & Load(gdi, "SetBkMode", &Api.SetBkMode) &
         Load(gdi, "TextOutW", &Api.TextOutW) & Load(gdi, "GetTextExtentPoint32W", &Api.GetTextExtentPoint32W);
}

// A 32-bit top-down DIB selected into a new memory DC.
bool MakeCanvas(int width, int height, HDC *dc, unsigned char **bits) {
  BITMAPINFO info;
  __builtin_memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  *dc = Api.CreateCompatibleDC(nullptr);
  void *p = nullptr;
  HBITMAP bitmap = *dc ? Api.CreateDIBSection(*dc, &info, DIB_RGB_COLORS, &p, nullptr, 0) : nullptr;
  if (!bitmap) return false;
  Api.SelectObject(*dc, bitmap);
  *bits = (unsigned char *)p;
  return true;
}

// Premultiplied colour (b, g, r, a) over the pixel at `p`, with coverage
// `cover` of 255.
inline void Blend(unsigned char *p, unsigned b, unsigned g, unsigned r, unsigned a, unsigned cover) {
  unsigned ca = a * cover / 255, keep = 255 - ca;
  p[0] = (unsigned char)(b * cover / 255 + p[0] * keep / 255);
  p[1] = (unsigned char)(g * cover / 255 + p[1] * keep / 255);
  p[2] = (unsigned char)(r * cover / 255 + p[2] * keep / 255);
  p[3] = (unsigned char)(ca + p[3] * keep / 255);
}

// Draws `text` white (with a dark edge) into the pixels at (x, TextY),
// through the mask.
void DrawText(const wchar_t *text, int length, int x) {
  __builtin_memset(Mask, 0, (size_t)Width * TextHeight * 4);
  Api.TextOutW(MaskCanvas, x, 0, text, length);
  for (int pass = 0; pass < 2; pass++)
    for (int y = 0; y < TextHeight; y++)
      for (int xx = 0; xx < (int)Width; xx++) {
        int sx = xx - (pass == 0), sy = y - (pass == 0);
        if (sx < 0 || sy < 0) continue;
        unsigned cover = Mask[((size_t)sy * Width + sx) * 4 + 1];
        if (!cover) continue;
        unsigned char *p = Pixels + ((size_t)(TextY + y) * Width + xx) * 4;
        if (pass == 0) Blend(p, 0, 0, 0, 255, cover / 2);
        else Blend(p, 255, 255, 255, 255, cover);
      }
}

void PaintBar(uint64_t decoded);

// The picture on the screen: the image, with the bar (and the text with its
// percentage) over its own pixels when there is room for them.
void Paint(uint64_t decoded) {
  if (BarHeight) PaintBar(decoded);
  POINT origin = {0, 0};
  SIZE size = {(LONG)Width, (LONG)Height};
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  Api.UpdateLayeredWindow(Window, nullptr, nullptr, &size, Canvas, &origin, 0, &blend, ULW_ALPHA);
}

// The strip of the bar and the text put back from the image, then drawn
// anew for `decoded` bytes.
void PaintBar(uint64_t decoded) {
  const unsigned char *image = Record + kShowHeaderSize;
  int top = TextHeight ? TextY : BarY, bottom = BarY + BarHeight;
  __builtin_memcpy(Pixels + (size_t)top * Width * 4, image + (size_t)top * Width * 4,
                   (size_t)(bottom - top) * Width * 4);
  uint64_t total = ShowTotal ? ShowTotal : 1, done = decoded < total ? decoded : total;
  int filled = (int)(done * (uint64_t)BarWidth / total);
  for (int y = BarY; y < BarY + BarHeight; y++)
    for (int x = 0; x < BarWidth; x++) {
      unsigned char *p = Pixels + ((size_t)y * Width + BarX + x) * 4;
      if (x < filled) Blend(p, 0xD2, 0x7D, 0x2D, 255, 255);
      else Blend(p, 0, 0, 0, 255, 96);
    }
  if (TextHeight) {
    wchar_t line[kShowTextCapacity + 8];
    size_t n = 0;
    for (; n < TextLength; n++) line[n] = Text[n];
    line[n] = 0;
    DrawText(line, (int)n, BarX);
    wchar_t percent[8];
    size_t length = rt_swprintf(percent, 8, L"%lld%%", (long long)(done * 100 / total));
    SIZE extent;
    if (Api.GetTextExtentPoint32W(MaskCanvas, percent, (int)length, &extent))
      DrawText(percent, (int)length, BarX + BarWidth - extent.cx);
  }
}

// Found: a visible top-level window of the application (this process's in
// a cached launcher, any process of the Child's job in the default mode).
BOOL CALLBACK FindApplicationWindow(HWND window, LPARAM found) {
  if (window == Window || !Api.IsWindowVisible(window)) return TRUE;
  DWORD id = 0;
  // The splash's own thread has windows besides the splash (the IME's).
  if (Api.GetWindowThreadProcessId(window, &id) == GetCurrentThreadId()) return TRUE;
  bool ours = id == GetCurrentProcessId() || (ChildId && id == ChildId);
  HANDLE job = ChildJob;
  if (!ours && job) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    BOOL inJob = FALSE;
    if (process) {
      ours = IsProcessInJob(process, job, &inJob) && inJob;
      CloseHandle(process);
    }
  }
  if (!ours) return TRUE;
  *(bool *)found = true;
  return FALSE;
}

bool CreateSplashWindow(void) {
  if (Api.SetThreadDpiAwarenessContext) Api.SetThreadDpiAwarenessContext((HANDLE)-4);  // per monitor, v2
  HINSTANCE instance = (HINSTANCE)GetModuleHandleW(nullptr);
  WNDCLASSEXW type;
  __builtin_memset(&type, 0, sizeof type);
  type.cbSize = sizeof type;
  type.lpfnWndProc = Api.DefWindowProcW;
  type.hInstance = instance;
  type.lpszClassName = L"QeltraOnefileSplash";
  if (!Api.RegisterClassExW(&type)) return false;
  POINT cursor = {0, 0};
  Api.GetCursorPos(&cursor);
  MONITORINFO monitor;
  __builtin_memset(&monitor, 0, sizeof monitor);
  monitor.cbSize = sizeof monitor;
  if (!Api.GetMonitorInfoW(Api.MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &monitor)) return false;
  int x = monitor.rcWork.left + (monitor.rcWork.right - monitor.rcWork.left - (int)Width) / 2;
  int y = monitor.rcWork.top + (monitor.rcWork.bottom - monitor.rcWork.top - (int)Height) / 2;
  Window = Api.CreateWindowExW(WS_EX_LAYERED | WS_EX_TOOLWINDOW, type.lpszClassName, L"", WS_POPUP, x, y,
                               (int)Width, (int)Height, nullptr, nullptr, instance, nullptr);
  if (!Window || !MakeCanvas((int)Width, (int)Height, &Canvas, &Pixels)) return false;
  __builtin_memcpy(Pixels, Record + kShowHeaderSize, (size_t)Width * Height * 4);

  // The bar along the bottom; the text above it when there is room.
  int margin = Width / 24 > 6 ? (int)Width / 24 : 6;
  BarHeight = Height / 60 > 4 ? (int)Height / 60 : 4;
  BarX = margin;
  BarWidth = (int)Width - 2 * margin;
  BarY = (int)Height - margin - BarHeight;
  int fontHeight = Height / 18 > 12 ? (int)Height / 18 : 12;
  TextHeight = fontHeight + 4;
  TextY = BarY - TextHeight - 4;
  // An image too small for a bar shows without one (and without the text).
  if (BarWidth <= 0 || BarY < 0) BarHeight = 0;
  if (BarHeight == 0 || TextLength == 0 || TextY < 0 || !MakeCanvas((int)Width, TextHeight, &MaskCanvas, &Mask))
    TextHeight = 0;
  if (TextHeight) {
    Font = Api.CreateFontW(-fontHeight, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, ANTIALIASED_QUALITY, 0,
                           L"Segoe UI");
    if (Font) Api.SelectObject(MaskCanvas, Font);
    Api.SetTextColor(MaskCanvas, RGB(255, 255, 255));
    Api.SetBkMode(MaskCanvas, TRANSPARENT);
  }
  POINT at = {x, y}, origin = {0, 0};
  SIZE size = {(LONG)Width, (LONG)Height};
  BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  Paint(ShowDecoded);
  Api.UpdateLayeredWindow(Window, nullptr, &at, &size, Canvas, &origin, 0, &blend, ULW_ALPHA);
  Api.ShowWindow(Window, SW_SHOWNOACTIVATE);
  return true;
}

enum : DWORD { kPaintInterval = 30, kWindowCheckInterval = 100 };

// Shows the splash, then keeps it up to date until the application shows a
// window or asks, the Child ends, or the timeout passes.
DWORD WINAPI SplashThread(void *) {
  ULONGLONG start = GetTickCount64();
  if (!LoadApi() || !CreateSplashWindow()) {
    if (Window) Api.DestroyWindow(Window);
    return 0;
  }
  ULONGLONG lastPaint = 0, lastCheck = 0;
  uint64_t painted = ShowDecoded;
  HANDLE child = nullptr;
  for (;;) {
    HANDLE waits[2] = {CloseEvent, child};
    DWORD count = child ? 2 : 1;
    // Asked to close, or the Child ended; count itself means a message came.
    DWORD r = Api.MsgWaitForMultipleObjects(count, waits, FALSE, kPaintInterval, QS_ALLINPUT);
    if (r < WAIT_OBJECT_0 + count || r == WAIT_FAILED) break;
    MSG message;
    while (Api.PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) Api.DispatchMessageW(&message);
    ULONGLONG now = GetTickCount64();
    if (TimeoutMs && now - start >= TimeoutMs) break;
    // The Parent's duplicate of the Child's handle is taken once it is
    // published; it stays open here until the process ends.
    HANDLE published = ChildProcessHandle;
    if (!child && published &&
        DuplicateHandle(GetCurrentProcess(), published, GetCurrentProcess(), &child,
                        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
      typedef DWORD(WINAPI * ProcessIdFn)(HANDLE);
      ProcessIdFn processId = nullptr;
      if (Load(GetModuleHandleW(L"kernel32.dll"), "GetProcessId", &processId)) ChildId = processId(child);
    }
    uint64_t decoded = ShowDecoded;
    if (decoded != painted && now - lastPaint >= kPaintInterval) {
      Paint(decoded);
      painted = decoded;
      lastPaint = now;
    }
    // The application runs only once the unpack has ended: no window to
    // look for before, and no work taken from the unpack.
    if (decoded >= ShowTotal && now - lastCheck >= kWindowCheckInterval) {
      lastCheck = now;
      bool found = false;
      Api.EnumWindows(FindApplicationWindow, (LPARAM)&found);
      if (found) break;
    }
  }
  Api.DestroyWindow(Window);
  Window = nullptr;
  return 0;
}

}  // namespace

void NoteChildJob(HANDLE job) { ChildJob = job; }

bool StartSplash(const unsigned char *record, uint32_t recordSize) {
  Width = LittleEndian32(record + kShowOffsetWidth);
  Height = LittleEndian32(record + kShowOffsetHeight);
  TimeoutMs = LittleEndian32(record + kShowOffsetTimeout);
  TextLength = LittleEndian32(record + kShowOffsetTextLength);
  if (Width == 0 || Height == 0 || Width > kSplashMaxWidth || Height > kSplashMaxHeight ||
      TextLength >= kShowTextCapacity || (recordSize - kShowHeaderSize) / 4 / Width < Height)
    return false;
  Record = record;
  Text = (const wchar_t *)(record + kShowOffsetText);
  // Looked up, like everything the splash alone needs: the console
  // launchers link this file too and import what they imported before.
  typedef HANDLE(WINAPI * CreateEventFn)(SECURITY_ATTRIBUTES *, BOOL, BOOL, LPCWSTR);
  typedef HANDLE(WINAPI * CreateThreadFn)(SECURITY_ATTRIBUTES *, SIZE_T, LPTHREAD_START_ROUTINE, void *, DWORD,
                                           DWORD *);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  CreateEventFn createEvent = nullptr;
  CreateThreadFn createThread = nullptr;
  if (!kernel || !Load(kernel, "CreateEventW", &createEvent) || !Load(kernel, "CreateThread", &createThread))
    return false;
  // The application's way to close the splash: this event's handle, which
  // the Child inherits, its value in the environment. A process the
  // application starts without inheriting handles still gets the value, and
  // there the number may be anything (a file, a key, an event of its own):
  // the event is named "QeltraOnefileSplash-<this process's id>-<token>" so
  // that the kit can tell, from the object a handle is open on, whether it
  // is this one. The name is never opened by anyone; a fresh token keeps an
  // event of an earlier launcher with the same id (held open by a process it
  // left) from being taken for this one.
  wchar_t token[kRandomTokenCapacity], name[80];
  NewRandomToken(token);
  rt_swprintf(name, 80, L"Local\\QeltraOnefileSplash-%ld-%ls", (long)GetCurrentProcessId(), token);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  CloseEvent = createEvent(&inherit, TRUE, FALSE, name);
  if (CloseEvent && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(CloseEvent);  // someone else's: never ours to wait on
    CloseEvent = nullptr;
  }
  if (!CloseEvent) return false;
  // "<handle>:<this process's id>": the id is the one this launcher
  // published as QELTRA_ONEFILE_PARENT, so a value inherited from another
  // launcher's run (whose id differs) is never taken for this run's handle.
  wchar_t value[48];
  rt_swprintf(value, 48, L"%lld:%ld", (long long)(uintptr_t)CloseEvent, (long)GetCurrentProcessId());
  SetEnvironmentValue("QELTRA_ONEFILE_SPLASH", value);
  // The default stack: user32 sets itself up on the first call of a thread,
  // and under Wine (8) that overflowed a 64 KiB one.
  HANDLE thread = createThread(nullptr, 0, SplashThread, nullptr, 0, nullptr);
  if (!thread) return false;
  CloseHandle(thread);
  return true;
}
