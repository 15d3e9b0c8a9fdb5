/* The floor of a splash's first paint: the least a Windows program does to
 * put an image on the screen. A plain GUI program, linked as any small
 * program is (its C library included), that shows at once a magenta popup of
 * the benchmark's splash size where bench/splash looks for the splash (the
 * centre of a 1024 x 768 screen), pumps its messages for `MS` milliseconds
 * (the first argument, default 1000) and ends. */
#include <windows.h>
#include <stdlib.h>

static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    HBRUSH brush = CreateSolidBrush(RGB(255, 0, 255));
    FillRect(dc, &paint.rcPaint, brush);
    DeleteObject(brush);
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR line, int show) {
  (void)previous;
  (void)show;
  DWORD lifetime = line && *line ? (DWORD)wcstoul(line, NULL, 10) : 1000;
  WNDCLASSEXW type = {sizeof type, 0, Proc, 0, 0, instance, NULL, NULL, NULL, NULL, L"BareWindow", NULL};
  RegisterClassExW(&type);
  int width = 480, height = 300;
  HWND window = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"BareWindow", L"", WS_POPUP,
                                (1024 - width) / 2, (768 - height) / 2, width, height, NULL, NULL, instance, NULL);
  ShowWindow(window, SW_SHOWNOACTIVATE);
  UpdateWindow(window);
  ULONGLONG end = GetTickCount64() + lifetime;
  MSG message;
  while (GetTickCount64() < end) {
    while (PeekMessageW(&message, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
  }
  return 0;
}
