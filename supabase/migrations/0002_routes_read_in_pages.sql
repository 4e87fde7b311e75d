-- The gateway reads the route list in pages of 1,000 rows, as the REST
-- interface answers at most max_rows rows at once:
--   GET /rest/v1/rpc/routes?order=instance_id,token,local_address&limit=1000&offset=N
-- PostgreSQL takes that order and that limit into routes() only when it can
-- inline the function, and a SET clause on a function prevents inlining: with
-- the one of 0001, every page ran the whole query and sorted every route
-- again, so a load took time in the square of the number of instances. The
-- body names its table with its schema and calls nothing, so the caller's
-- search_path has nothing to change in it; invoker's rights and the grants of
-- 0001 stay as they were.

begin;

create or replace function public.routes()
returns table (token text, instance_id text, local_address text)
language sql
stable
as $$
  select i.token, i.instance_id, i.local_address
  from public.instances as i
  order by i.instance_id
$$;

commit;
