-- wrk script. "-- post" after the URL POSTs one reading per request; otherwise each request GETs
-- the URL's path (with any -H headers). Prints one line: RESULT requests/s p50_us p99_us errors.
local reading = '{"temperature_c": 21.5, "humidity_p": 40}'
local prepared

init = function(args)
  if args[1] == "post" then
    wrk.headers["Content-Type"] = "application/json"
    prepared = wrk.format("POST", nil, nil, reading)
  else
    prepared = wrk.format("GET")
  end
end

request = function()
  return prepared
end

done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format("RESULT %.0f %.1f %.1f %d\n", summary.requests / seconds,
                         latency:percentile(50), latency:percentile(99), errors))
end
