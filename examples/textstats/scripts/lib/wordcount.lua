-- Counting words: a module of textstats, found through package.path in
-- scripts\lib beside the application's DLL.
local M = {}

-- The words of `text` (letters, digits and apostrophes, lower-cased) and
-- how often each occurs, as a list sorted by count, then by word.
function M.count(text)
  local counts, total = {}, 0
  for word in text:gmatch("[%w']+") do
    word = word:lower()
    counts[word] = (counts[word] or 0) + 1
    total = total + 1
  end
  local list = {}
  for word, n in pairs(counts) do list[#list + 1] = {word = word, n = n} end
  table.sort(list, function(a, b) return a.n > b.n or (a.n == b.n and a.word < b.word) end)
  return list, total
end

return M
