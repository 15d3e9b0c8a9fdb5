/* fnv: a C module of textstats, loaded by require "fnv" from modules\fnv.dll.
 * It takes the Lua API from textstats.dll, which is loaded already.
 *   fnv.hash(s)  FNV-1a 64 of the bytes of s, as 16 lower-case hex digits */
#include <stdint.h>
#include <stdio.h>

#include "lauxlib.h"
#include "lua.h"

static int Hash(lua_State *L) {
  size_t length, i;
  const char *text = luaL_checklstring(L, 1, &length);
  uint64_t value = 0xcbf29ce484222325ull;
  char hex[17];
  for (i = 0; i < length; ++i) value = (value ^ (unsigned char)text[i]) * 0x100000001b3ull;
  snprintf(hex, sizeof hex, "%016llx", (unsigned long long)value);
  lua_pushstring(L, hex);
  return 1;
}

__declspec(dllexport) int luaopen_fnv(lua_State *L) {
  static const luaL_Reg functions[] = {{"hash", Hash}, {NULL, NULL}};
  luaL_newlib(L, functions);
  return 1;
}
