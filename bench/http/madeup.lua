-- Every request carries a different made-up agent secret (its own key id), so each one is a new
-- key for the rate limiter and for the failed-attempt counters.
n = 0
base = 0

setup = function(thread)
  thread:set("base", math.random(0, 2 ^ 30) * 65536)
end

request = function()
  n = n + 1
  local id = string.format("%012x", base + n)
  return wrk.format("GET", "/v1/agents", { ["Authorization"] = "Bearer st_" .. id .. "_" .. string.rep("0", 48) })
end
