-- A browser's request: GET by instance host name with the session cookie.
wrk.method = "GET"
wrk.headers["Host"] = "inst1.gateway.test"
wrk.headers["Cookie"] = os.getenv("BENCH_COOKIE")
wrk.headers["Origin"] = "https://console.gateway.test"

dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
