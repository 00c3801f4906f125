-- Spreads authenticated requests over the operator keys listed one per line in $KEYS_FILE, so
-- that no key reaches the per-key rate limit.
local keys = {}
for line in io.lines(os.getenv("KEYS_FILE")) do
  if #line > 0 then keys[#keys + 1] = line end
end
n = 0

request = function()
  n = n + 1
  local key = keys[(n % #keys) + 1]
  return wrk.format("GET", nil, { ["Authorization"] = "Bearer " .. key })
end

-- Each wrk thread has its own Lua state; start them at different keys.
setup = function(thread)
  thread:set("n", math.random(1, 100000))
end
