-- The gateway reads the route list in pages of 1,000 rows, as the REST
-- interface answers at most max_rows rows at once:
--   GET /rest/v1/rpc/routes?order=instance_id,token,local_address&limit=1000&offset=N
-- Each page should cost PostgreSQL a walk along an index, not a run of the
-- whole query and a sort of every route:
--  - routes() loses the SET clause of 0001, which kept PostgreSQL from
--    inlining the function into the page's query, and its own ORDER BY, which
--    the page's order replaces. The body names its table with its schema and
--    calls nothing, so the caller's search_path has nothing to change in it;
--    invoker's rights and the grants of 0001 stay as they were.
--  - an index in the page's order that holds all three columns, so that a
--    page is read from the index alone. With the page's offset PostgreSQL
--    still steps over the rows before it, but in the index only.

begin;

create or replace function public.routes()
returns table (token text, instance_id text, local_address text)
language sql
stable
as $$
  select i.token, i.instance_id, i.local_address
  from public.instances as i
$$;

create index instances_route_order_idx on public.instances (instance_id, token, local_address);

commit;
