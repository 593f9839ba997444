-- Failed logins of one client address are limited over a sliding minute, whatever its number of
-- connections. lighttpd's mod_magnet runs this file on requests that carry credentials twice:
-- before mod_auth checks the password (the raw URL), and as the answer starts. Both runs share
-- what the first run kept in _G, since lighttpd keeps one Lua state for each script file; that
-- run defines the functions once, so later runs only call them.
--
-- A client whose failures and unanswered tries of unknown credentials already reach the limit
-- is answered 429 at once, its password unchecked. Credentials that logged in before are not
-- counted while in flight, so a page's many requests at once pass; a client at the limit is
-- refused even with them.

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
        -- address -> {failures = {times}, pending = {times}}, oldest first
        clients = {},
        clientCount = 0,
        sweptAt = 0,
        -- keyed by an HMAC of the Authorization header under a secret of this server's start
        known = {},
        knownCount = 0,
        secret = table.concat(secret, ":"),
    }

    local function Prune(times, now)
        while times[1] ~= nil and times[1] <= now - kWindowSeconds do
            table.remove(times, 1)
        end
    end

    -- Drops the clients with nothing left in their minute; at most once a second.
    local function Sweep(now)
        if state.sweptAt == now then
            return
        end
        state.sweptAt = now
        for address, client in pairs(state.clients) do
            Prune(client.failures, now)
            Prune(client.pending, now)
            if client.failures[1] == nil and client.pending[1] == nil then
                state.clients[address] = nil
                state.clientCount = state.clientCount - 1
            end
        end
    end

    local function Client(address, now, create)
        local client = state.clients[address]
        if client ~= nil then
            Prune(client.failures, now)
            Prune(client.pending, now)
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
        client = {failures = {}, pending = {}}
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
        if state.known[LoginKey(r)] then
            r.req_env[kMark] = "known"
            return nil
        end
        client = client or Client(address, now, true)
        if client == nil then
            return Refuse(r, kWindowSeconds)
        end
        if #client.failures + #client.pending >= state.limit then
            -- Only tries in flight hold it back: they are answered within seconds.
            return Refuse(r, 1)
        end
        table.insert(client.pending, now)
        r.req_env[kMark] = "try " .. now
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
        local triedAt = tonumber(string.match(mark or "", "^try (%d+)$"))
        if triedAt == nil then
            return nil
        end
        local address = r.req_attr["request.remote-addr"]
        local now = Now()
        local client = Client(address, now, failed)
        -- A try older than the minute was dropped from its client already.
        if client ~= nil and triedAt > now - kWindowSeconds then
            table.remove(client.pending, 1)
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
            local key = LoginKey(r)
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
