-- Access data of zerith-gateway: the accepted bearer tokens, the instances
-- each token owns, and the procedure that joins them into the gateway's route
-- list. The gateway reads both with one API key (the project's service_role
-- key) through the REST interface:
--   GET /rest/v1/bearer_tokens?select=token   -> [{"token": ...}, ...]
--   GET /rest/v1/rpc/routes                   -> [{"token": ..., "instance_id": ..., "local_address": ...}, ...]
-- Neither anon nor authenticated may read anything here: a token is a
-- credential.
--
-- Apply once per project (SQL editor, `supabase db push`, or psql). The file
-- also loads into a plain PostgreSQL 15: the three API roles that Supabase
-- provides are created, without login, when they are missing.

begin;

do $$
declare
  api_role text;
begin
  foreach api_role in array array['anon', 'authenticated', 'service_role'] loop
    if not exists (select 1 from pg_catalog.pg_roles where rolname = api_role) then
      execute format('create role %I nologin noinherit', api_role);
    end if;
  end loop;
end
$$;

create table public.bearer_tokens (
  token text primary key,
  created_at timestamptz not null default now()
);

comment on table public.bearer_tokens is
  'Bearer tokens accepted by zerith-gateway; loaded about once a minute.';

create table public.instances (
  instance_id text primary key,
  -- Deleting or renaming a token takes its instances with it, so the route
  -- list never names a token that the gateway no longer accepts.
  token text not null references public.bearer_tokens (token) on update cascade on delete cascade,
  -- Host name or IP address of the instance's server, without a port: the
  -- gateway adds 5001 for browser traffic and 6666 for SDK traffic.
  local_address text not null,
  created_at timestamptz not null default now()
);

create index instances_token_idx on public.instances (token);

comment on table public.instances is
  'Database instances reached through zerith-gateway: owning token and local address.';

-- The gateway's route list. Invoker's rights: whoever calls it needs read
-- access to both tables, so the grants below are the only gate.
create function public.routes()
returns table (token text, instance_id text, local_address text)
language sql
stable
set search_path = ''
as $$
  select i.token, i.instance_id, i.local_address
  from public.instances as i
  order by i.instance_id
$$;

comment on function public.routes() is
  'Routes of zerith-gateway: one row per instance with its token and local address.';

-- Row-level security on, and the only policies are for service_role. On
-- Supabase service_role bypasses row-level security anyway; the policies keep
-- the same rule where it does not (a plain PostgreSQL, a role made above).
alter table public.bearer_tokens enable row level security;
alter table public.instances enable row level security;

create policy gateway_reads_tokens on public.bearer_tokens
  for select to service_role using (true);
create policy gateway_reads_instances on public.instances
  for select to service_role using (true);

-- Supabase grants every new table and function in "public" to anon and
-- authenticated by default; take that back here.
revoke all on table public.bearer_tokens, public.instances from public, anon, authenticated;
revoke all on function public.routes() from public, anon, authenticated;

grant select on table public.bearer_tokens, public.instances to service_role;
grant execute on function public.routes() to service_role;

commit;
