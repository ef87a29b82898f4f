-- wrk script: counts the answers by HTTP status over all threads and prints
-- them, with the socket errors, when the run ends ("status 200 N", "errors ...").
local threads = {}
function setup(thread) table.insert(threads, thread) end
statuses = ""
function response(status, headers, body)
  local key = "n" .. status
  if _G[key] == nil then _G[key] = 0; statuses = statuses .. status .. " " end
  _G[key] = _G[key] + 1
end
function done(summary, latency, requests)
  local total = {}
  for _, t in ipairs(threads) do
    for s in string.gmatch(t:get("statuses"), "%d+") do
      total[s] = (total[s] or 0) + t:get("n" .. s)
    end
  end
  for s, n in pairs(total) do io.write(string.format("status %s %d\n", s, n)) end
  local e = summary.errors
  io.write(string.format("errors connect %d read %d write %d status %d timeout %d\n", e.connect, e.read, e.write, e.status, e.timeout))
end
