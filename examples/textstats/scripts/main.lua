-- textstats: word statistics of a text file.
--   textstats [FILE] [--top N]
-- Without FILE it reads the sample text that ships in data\. FILE is taken
-- relative to the user's current folder. Prints the lines, words, distinct
-- words, the FNV-1a 64 of the content (from the C module) and the N most
-- frequent words (default 3). Exit codes: 0 done, 1 FILE unreadable,
-- 2 bad arguments.
local wordcount = require("wordcount")
local fnv = require("fnv")

local file, top = nil, 3
local args = {...}
local i = 1
while i <= #args do
  if args[i] == "--top" then
    top = math.tointeger(tonumber(args[i + 1] or ""))
    if not top or top < 0 then
      io.stderr:write("textstats: --top needs a number of words\n")
      return 2
    end
    i = i + 2
  elseif file == nil then
    file, i = args[i], i + 1
  else
    io.stderr:write("textstats: one file at most; usage: textstats [FILE] [--top N]\n")
    return 2
  end
end
file = file or (APP_DIR .. "\\data\\sample.txt")

local handle, err = io.open(file, "rb")
if not handle then
  io.stderr:write("textstats: cannot read ", err, "\n")
  return 1
end
local text = handle:read("a")
handle:close()

local list, total = wordcount.count(text)
local _, lines = text:gsub("\n", "")
print(("lines %d, words %d, distinct %d, fnv1a64 %s"):format(lines, total, #list, fnv.hash(text)))
for n = 1, math.min(top, #list) do
  print(("%d %s"):format(list[n].n, list[n].word))
end
return 0
