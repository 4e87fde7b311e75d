-- An SDK query: POST with a bearer token, the instance id (BENCH_INSTANCE,
-- inst1 by default) and a JSON body.
wrk.method = "POST"
wrk.body = '{"sql":"select id, name, weight from items where id < 4","params":[]}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
wrk.headers["Zerith-Instance-Id"] = os.getenv("BENCH_INSTANCE") or "inst1"

dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
