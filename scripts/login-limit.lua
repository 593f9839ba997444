-- Failed logins of one client address are limited over a sliding minute, whatever its number of
-- connections. lighttpd's mod_magnet runs this file on requests that carry credentials twice:
-- before mod_auth checks the password (the raw URL), and as the answer starts. Both runs share
-- what the first run kept in _G, since lighttpd keeps one Lua state for each script file; that
-- run defines the functions once, so later runs only call them.
--
-- A client whose failures and tries in flight reach the limit is answered 429 at once, its
-- password unchecked, so tries sent at once are held to the limit too. A try in flight is one
-- distinct credentials, not yet known to be right, among the client's unanswered requests; a
-- login that succeeded is known and never in flight, so many requests of one login at once
-- pass. A client whose failures reach the limit is refused even with known credentials.

local kWindowSeconds = 60
-- The table of client addresses stops growing here; a new address's try of unknown
-- credentials is then refused until a minute of other clients' entries has passed.
local kMaxClients = 4096
-- Credentials that logged in; emptied whole at the cap, to fill again with the next logins.
local kMaxKnownLogins = 1024
-- Marks a request judged by the first run, for the second and for the run of its error page.
local kMark = "LOGIN_LIMIT"

local function Define()
    local hmac = lighty.c.hmac
    local Now = lighty.c.time
    local secret = {}
    for i = 1, 8 do
        secret[i] = tostring(lighty.c.rand())
    end
    local state = {
        limit = tonumber(os.getenv("SERVE_FAILED_LOGINS_PER_MINUTE")) or 10,
        -- address -> {failures = {times, oldest first}, pending = {key -> {at, requests}},
        -- tries = the number of pending keys}
        clients = {},
        clientCount = 0,
        sweptAt = 0,
        -- keyed by an HMAC of the Authorization header under a secret of this server's start
        known = {},
        knownCount = 0,
        secret = table.concat(secret, ":"),
    }

    local function Prune(client, now)
        local failures = client.failures
        while failures[1] ~= nil and failures[1] <= now - kWindowSeconds do
            table.remove(failures, 1)
        end
        -- An answer that never started (its client went away) holds its try for a minute.
        if client.tries > 0 then
            for key, try in pairs(client.pending) do
                if try.at <= now - kWindowSeconds then
                    client.pending[key] = nil
                    client.tries = client.tries - 1
                end
            end
        end
    end

    -- Drops the clients with nothing left in their minute; at most once a second.
    local function Sweep(now)
        if state.sweptAt == now then
            return
        end
        state.sweptAt = now
        for address, client in pairs(state.clients) do
            Prune(client, now)
            if client.failures[1] == nil and client.tries == 0 then
                state.clients[address] = nil
                state.clientCount = state.clientCount - 1
            end
        end
    end

    local function Client(address, now, create)
        local client = state.clients[address]
        if client ~= nil then
            Prune(client, now)
            return client
        end
        if not create then
            return nil
        end
        if state.clientCount >= kMaxClients then
            Sweep(now)
            if state.clientCount >= kMaxClients then
                return nil
            end
        end
        client = {failures = {}, pending = {}, tries = 0}
        state.clients[address] = client
        state.clientCount = state.clientCount + 1
        return client
    end

    local function LoginKey(r)
        return hmac("sha256", state.secret, r.req_header["Authorization"])
    end

    local function Refuse(r, retryAfter)
        r.req_env[kMark] = "refused"
        r.resp_header["Retry-After"] = tostring(retryAfter)
        r.resp_header["Content-Type"] = "text/plain; charset=utf-8"
        r.resp_body.set({"Too many failed logins from this address; try again later.\n"})
        return 429
    end

    local function RecordFailure(client)
        if client == nil then
            return
        end
        table.insert(client.failures, Now())
        -- Never more than the limit: the oldest is what holds the client back.
        while #client.failures > state.limit do
            table.remove(client.failures, 1)
        end
    end

    local function BeforeTheCheck(r)
        if r.req_env[kMark] ~= nil then
            return nil
        end
        local now = Now()
        if now - state.sweptAt >= kWindowSeconds then
            Sweep(now)
        end
        local address = r.req_attr["request.remote-addr"]
        local client = Client(address, now, false)
        if client ~= nil and #client.failures >= state.limit then
            return Refuse(r, math.max(1, client.failures[1] + kWindowSeconds - now))
        end
        local key = LoginKey(r)
        if state.known[key] then
            r.req_env[kMark] = "known"
            return nil
        end
        client = client or Client(address, now, true)
        if client == nil then
            return Refuse(r, kWindowSeconds)
        end
        local try = client.pending[key]
        if try == nil then
            if #client.failures + client.tries >= state.limit then
                -- Only tries in flight hold it back: they are answered within seconds.
                return Refuse(r, 1)
            end
            try = {at = now, requests = 0}
            client.pending[key] = try
            client.tries = client.tries + 1
        end
        try.requests = try.requests + 1
        r.req_env[kMark] = "try"
        return nil
    end

    local function AsTheAnswerStarts(r)
        local mark = r.req_env[kMark]
        local failed = r.req_item["http_status"] == 401
        if mark == "known" then
            if failed then
                local key = LoginKey(r)
                if state.known[key] then
                    state.known[key] = nil
                    state.knownCount = state.knownCount - 1
                end
                RecordFailure(Client(r.req_attr["request.remote-addr"], Now(), true))
            end
            return nil
        end
        if mark ~= "try" then
            return nil
        end
        local key = LoginKey(r)
        local client = Client(r.req_attr["request.remote-addr"], Now(), failed)
        local try = client and client.pending[key]
        if try ~= nil then
            try.requests = try.requests - 1
            if try.requests == 0 then
                client.pending[key] = nil
                client.tries = client.tries - 1
            end
        end
        if failed then
            RecordFailure(client)
            return nil
        end
        -- Only a password mod_auth accepted names a user; other answers (413) may come unchecked.
        local user = r.req_env["REMOTE_USER"]
        if user ~= nil and user ~= "" then
            if state.knownCount >= kMaxKnownLogins then
                state.known = {}
                state.knownCount = 0
            end
            if not state.known[key] then
                state.known[key] = true
                state.knownCount = state.knownCount + 1
            end
        end
        return nil
    end

    return function(r)
        if r.req_item["http_status"] == 0 then
            return BeforeTheCheck(r)
        end
        return AsTheAnswerStarts(r)
    end
end

if _G.login_limit == nil then
    _G.login_limit = Define()
end
return _G.login_limit(lighty.r)
