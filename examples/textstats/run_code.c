/* textstats: a Lua application in one executable. The interpreter lives in
 * this DLL; its scripts, its C module and its data lie in sub-folders beside
 * it and are found from the library path alone:
 *
 *   textstats.dll        this library (Lua, exporting its API for modules)
 *   scripts\main.lua     the program, run with the user's arguments in `arg`
 *   scripts\lib\*.lua    its modules (package.path)
 *   modules\*.dll        its C modules (package.cpath)
 *   data\*               its data (the script reads APP_DIR)
 *
 * Lua's default search path would start with "!", the folder of the
 * executable: the launcher's folder, not ours, and one others may write to.
 * So both paths are set here and nothing is read from LUA_PATH or LUA_CPATH.
 *
 * Lua opens scripts, data and modules with narrow names (fopen,
 * LoadLibraryExA), which Windows reads in the ANSI code page: the folder and
 * the arguments are given in that code page, as a plain lua.exe gets them. A
 * folder whose name the code page cannot spell would not be found. */
#include <string.h>

#include "lauxlib.h"
#include "lua.h"
#include "lualib.h"
#include "onefile_app.h"

/* Pushes `folder` followed by every suffix in `suffixes` (separated by ';')
 * as one search path: "<folder>\?.lua;<folder>\?\init.lua". */
static void PushSearchPath(lua_State *L, const char *folder, const char *const *suffixes) {
  luaL_Buffer path;
  luaL_buffinit(L, &path);
  for (; *suffixes; ++suffixes) {
    if (luaL_bufflen(&path) > 0) luaL_addchar(&path, ';');
    luaL_addstring(&path, folder);
    luaL_addstring(&path, *suffixes);
  }
  luaL_pushresult(&path);
}

static int Report(lua_State *L, int status) {
  if (status != LUA_OK) {
    const char *message = lua_tostring(L, -1);
    fprintf(stderr, "textstats: %s\n", message ? message : "error object is not a string");
    return 1;
  }
  return 0;
}

/* Sets the paths, `arg` and APP_DIR, and runs scripts\main.lua; its result
 * (an integer, or nothing for 0) is the exit code. */
static int RunMain(lua_State *L, int argc, char **argv, const char *folder) {
  static const char *const scripts[] = {"\\scripts\\lib\\?.lua", "\\scripts\\lib\\?\\init.lua", NULL};
  static const char *const modules[] = {"\\modules\\?.dll", NULL};
  int i, status;
  luaL_openlibs(L);
  lua_getglobal(L, "package");
  PushSearchPath(L, folder, scripts);
  lua_setfield(L, -2, "path");
  PushSearchPath(L, folder, modules);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  lua_pushstring(L, folder);
  lua_setglobal(L, "APP_DIR");
  lua_createtable(L, argc, 1);
  for (i = 0; i < argc; ++i) {
    lua_pushstring(L, argv[i]);
    lua_rawseti(L, -2, i);
  }
  lua_setglobal(L, "arg");

  lua_pushfstring(L, "%s\\scripts\\main.lua", folder);
  status = luaL_loadfile(L, lua_tostring(L, -1));
  if (status != LUA_OK) return Report(L, status);
  for (i = 1; i < argc; ++i) lua_pushstring(L, argv[i]);
  status = lua_pcall(L, argc > 0 ? argc - 1 : 0, 1, 0);
  if (status != LUA_OK) return Report(L, status);
  return lua_isinteger(L, -1) ? (int)lua_tointeger(L, -1) : 0;
}

static int RunScript(int argc, char **argv, const wchar_t *libraryPath) {
  char *folder = onefile_narrow(libraryPath, CP_ACP);
  lua_State *L = luaL_newstate();
  char *slash = folder ? strrchr(folder, '\\') : NULL;
  int result;
  if (!slash || !L) {
    fputs("textstats: out of memory\n", stderr);
    return 1;
  }
  *slash = '\0';
  result = RunMain(L, argc, argv, folder);
  lua_close(L);
  free(folder);
  return result;
}

static const wchar_t *LibraryPath;

static int Main(int argc, char **argv) { return RunScript(argc, argv, LibraryPath); }

ONEFILE_EXTERN_C __declspec(dllexport) int run_code(int argc, wchar_t **argv, const wchar_t *libraryPath) {
  LibraryPath = libraryPath;
  return onefile_run_main(argc, argv, Main, CP_ACP);
}
