-- wrk script of the whole-proxy benchmark (bench/run.sh). The workload is chosen by the
-- environment variable BENCH_WORKLOAD:
--   get        GET  /search?q=hello+world&page=2
--   blocked    GET  /search?q=select+*+from+users          (screenproxy answers 403 itself)
--   form       POST /api/profile  application/x-www-form-urlencoded, 986 B, 10 fields
--   json       POST /api/profile  application/json, 1,008 B, an object of 10 string members
--   multipart  POST /upload       multipart/form-data: 2 text fields + a 256 KiB text file
-- Every request carries the same Host, User-Agent and Accept fields. The bodies are fixed and
-- hold no keyword of the attack patterns, so every request but the blocked one is forwarded.
-- They are the bodies of the peer anchors' kit, so ratios can be compared with its figures.
-- done() prints one machine-readable line that starts with "WRKRESULT".

local workload = os.getenv("BENCH_WORKLOAD") or "get"

wrk.headers["Host"] = "shop.example.com"
wrk.headers["User-Agent"] = "Mozilla/5.0 (X11; Linux x86_64) bench/1.0"
wrk.headers["Accept"] = "*/*"

local fields = {
  {"firstName", "Alice"},
  {"lastName",  "Martin"},
  {"email",     "alice.martin@example.org"},
  {"phone",     "+33 4 72 10 20 30"},
  {"street",    "42 Rue des Lilas"},
  {"city",      "Lyon"},
  {"country",   "France"},
  {"company",   "Blue Harbor Gardens"},
  {"bio",       "Alice designs quiet gardens for small city courtyards and rooftop terraces. " ..
                "She works with native plants, reclaimed stone and rain barrels, and she likes " ..
                "to plan each season with the people who will tend the beds. Her favourite " ..
                "projects are school gardens where children grow beans, herbs and sunflowers. " ..
                "In winter she teaches evening classes about soil, compost and pruning. " ..
                "Visitors often leave with seeds and a sketch of their own little plot."},
  {"notes",     "Prefers morning deliveries before ten. The gate code is on the blue card at " ..
                "the front desk. Please bring two bags of bark mulch, three trays of thyme, " ..
                "a roll of jute twine and the long handled hoe. Invoice to the studio address; " ..
                "payment within thirty days as usual. Parking is free behind the bakery on the " ..
                "corner. Thanks and see you on Tuesday!"},
}

local function json_escape(s)
  return (s:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end))
end

local function url_encode(s)
  return (s:gsub("[^%w%-%._~ ]", function(c) return string.format("%%%02X", c:byte()) end)
           :gsub(" ", "+"))
end

local function json_body()
  local parts = {}
  for _, kv in ipairs(fields) do
    parts[#parts + 1] = '"' .. json_escape(kv[1]) .. '":"' .. json_escape(kv[2]) .. '"'
  end
  return "{" .. table.concat(parts, ",") .. "}"
end

local function form_body()
  local parts = {}
  for _, kv in ipairs(fields) do
    parts[#parts + 1] = url_encode(kv[1]) .. "=" .. url_encode(kv[2])
  end
  return table.concat(parts, "&")
end

-- size bytes of deterministic printable text in lines of at most 70 characters, CRLF ends.
local function file_content(size)
  local words = {"garden", "stone", "river", "maple", "cedar", "meadow", "harbor", "lantern",
                 "pebble", "orchard", "willow", "clover", "amber", "violet", "basil", "thyme"}
  local seed = 12345
  local out, len, line, linelen = {}, 0, {}, 0
  while len < size do
    seed = (seed * 1103515245 + 12345) % 2147483648
    local w = words[(math.floor(seed / 65536) % #words) + 1]
    if linelen + #w + 1 > 70 then
      local l = table.concat(line, " ") .. "\r\n"
      out[#out + 1] = l
      len = len + #l
      line, linelen = {}, 0
    end
    line[#line + 1] = w
    linelen = linelen + #w + 1
  end
  return table.concat(out):sub(1, size - 2) .. "\r\n"
end

local function multipart_body(boundary)
  local crlf = "\r\n"
  return "--" .. boundary .. crlf ..
    'Content-Disposition: form-data; name="title"' .. crlf .. crlf ..
    "Quarterly garden report" .. crlf ..
    "--" .. boundary .. crlf ..
    'Content-Disposition: form-data; name="description"' .. crlf .. crlf ..
    "Photos and notes from the spring planting season" .. crlf ..
    "--" .. boundary .. crlf ..
    'Content-Disposition: form-data; name="attachment"; filename="garden-report.txt"' .. crlf ..
    "Content-Type: text/plain" .. crlf .. crlf ..
    file_content(262144) .. crlf ..
    "--" .. boundary .. "--" .. crlf
end

local boundary = "----benchBoundary7MA4YWxkTrZu0gW"

if workload == "get" then
  wrk.method = "GET"
  wrk.path = "/search?q=hello+world&page=2"
elseif workload == "blocked" then
  wrk.method = "GET"
  wrk.path = "/search?q=select+*+from+users"
elseif workload == "form" then
  wrk.method = "POST"
  wrk.path = "/api/profile"
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
  wrk.body = form_body()
elseif workload == "json" then
  wrk.method = "POST"
  wrk.path = "/api/profile"
  wrk.headers["Content-Type"] = "application/json"
  wrk.body = json_body()
elseif workload == "multipart" then
  wrk.method = "POST"
  wrk.path = "/upload"
  wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
  wrk.body = multipart_body(boundary)
else
  error("unknown BENCH_WORKLOAD " .. workload)
end

-- run.sh writes the request line and body with BENCH_DUMP_DIR=dir (wrk against a closed port)
-- so that its curl checks send exactly the same requests.
local dump = os.getenv("BENCH_DUMP_DIR")
if dump then
  local f = io.open(dump .. "/" .. workload .. ".path", "wb")
  f:write(wrk.path)
  f:close()
  f = io.open(dump .. "/" .. workload .. ".type", "wb")
  f:write(wrk.headers["Content-Type"] or "")
  f:close()
  f = io.open(dump .. "/" .. workload .. ".body", "wb")
  f:write(wrk.body or "")
  f:close()
end

function done(summary, latency, requests)
  local e = summary.errors
  local secs = summary.duration / 1e6
  io.write(string.format(
    "WRKRESULT workload=%s requests=%d duration_s=%.3f rps=%.1f p50_ms=%.3f p90_ms=%.3f " ..
    "p99_ms=%.3f max_ms=%.3f non2xx3xx=%d err_connect=%d err_read=%d err_write=%d " ..
    "err_timeout=%d bytes=%d\n",
    workload, summary.requests, secs, summary.requests / secs,
    latency:percentile(50) / 1000, latency:percentile(90) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000, e.status, e.connect, e.read, e.write,
    e.timeout, summary.bytes))
end
