# The zerith-gateway image: a Debian 12 base with the gateway's run-time
# libraries (libssl3, the C++ runtime, ca-certificates for the Supabase
# connection) and the gateway binary. `make image` makes the base with
# mmdebstrap from the machine's own apt sources, takes it in with podman and
# builds this file on it, so no outside registry is needed; any Debian 12 base
# that has those packages will do (--build-arg BASE=...). The build context is
# the folder that holds the binary (build/image/ under make image). No RUN
# step: building needs no container runtime.
ARG BASE=localhost/zerith-gateway-base:bookworm
FROM ${BASE}
COPY zerith-gateway /usr/local/bin/zerith-gateway
# An unprivileged user of no account; ports above 1024 need no capability.
USER 10001:10001
# The admin listener, for the container's health checks (/livez, /readyz).
ENV GATEWAY_ADMIN_ADDRESS=0.0.0.0:9901
EXPOSE 8080 9901
ENTRYPOINT ["/usr/local/bin/zerith-gateway"]
CMD ["--port", "8080"]
