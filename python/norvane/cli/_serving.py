"""norvane serve."""

import logging
import os

from .. import io
from ..embedders import _registry as embedders
from ..learning._state_file import check_state_path
from ..learning._traffic import DriftWatch
from ..routing._calibrate import Budget
from ..service._fleet import is_fleet
from ._common import EMBEDDER_HELP, UsageError, _count, _drift_reference, _read
from ._routing import _shares

log = logging.getLogger("norvane.cli")


def _loopback(host):
    """Whether binding host keeps the service on this machine."""
    import ipaddress
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False  # a name: it may resolve to anything


def cmd_serve(args):
    from ..service._app import serve
    from ..service._http import Limits
    profile = _read(args.profile)  # a bad profile fails here, in one line
    if args.embedder and not args.any_embedder:
        name = embedders.recorded_name(args.embedder)
        if name != profile.embedding_model:
            raise UsageError(f"the profile was trained on {profile.embedding_model!r} embeddings, and --embedder "
                             f"{args.embedder} gives {name!r}: routes of texts would go to the wrong clusters; "
                             f"serve with the profile's embedder, or --any-embedder to embed anyway")
    shares, budget = _shares(args), None
    if args.max_price is not None and shares:
        raise UsageError("give --max-price or --max-share (one or more), not both")
    if args.max_price is not None or shares:
        if not args.budget_every > 0:
            raise UsageError(f"--budget-every must be a positive number of seconds, got {args.budget_every:g}")
        try:
            budget = Budget(profile, max_mean_price=args.max_price, max_share=shares or None,
                            window=args.budget_window, min_prompts=min(100, args.budget_window))
        except ValueError as e:
            raise UsageError(str(e)) from None
    tenants = _tenants(args, profile)
    drift = None
    if args.drift_reference:
        if not args.drift_every > 0:
            raise UsageError(f"--drift-every must be a positive number of seconds, got {args.drift_every:g}")
        try:
            reference = _drift_reference(args.drift_reference, profile, "--drift-reference")
            if reference is None:
                reference = io.load_embeddings(args.drift_reference)
            drift = DriftWatch(profile, reference, window=args.drift_window, min_prompts=min(200, args.drift_window))
        except ValueError as e:
            raise UsageError(f"--drift-reference {args.drift_reference}: {e}") from None
    if args.shadow and not args.learn:
        raise UsageError("--shadow judges a candidate by the outcomes of the decisions drawn: serve with --learn STATE")
    if args.shadow_clip is not None and not (args.shadow and args.shadow_clip >= 1):
        raise UsageError(f"--shadow-clip goes with --shadow, and bounds a weight 1/propensity: at least 1, got "
                         f"{args.shadow_clip:g}")
    if args.shadow:
        from ..routing._router import Router
        candidate, served = Router(_read(args.shadow)), Router(profile)
        if (candidate.embedding_model, candidate.embedding_dim) != (served.embedding_model, served.embedding_dim):
            raise UsageError(f"--shadow {args.shadow}: the candidate was trained on {candidate.embedding_model!r} "
                             f"embeddings ({candidate.embedding_dim}-d), the profile on {served.embedding_model!r} "
                             f"({served.embedding_dim}-d): shadow a candidate of the same embedder")
    if args.learn_window is not None and not args.learn:
        raise UsageError("--learn-window goes with --learn")
    if args.learn and not is_fleet(args.learn):
        io.check_outputs({"--learn": args.learn}, {"profile": args.profile, "--access-log": args.access_log})
        io.check_writable(args.learn)
        try:
            check_state_path(args.learn)
        except ValueError as e:
            raise UsageError(f"--learn: {e}") from None
    token = None
    if args.token_env:
        token = os.environ.get(args.token_env)
        if not token:
            raise UsageError(f"--token-env {args.token_env}: that environment variable is empty or not set")
    if token is None and not (tenants is not None and tenants.tokens) and not _loopback(args.host):
        if not args.no_token_on_purpose:
            raise UsageError(f"--host {args.host} exposes the service beyond this machine, where anyone could route "
                             "and, with --learn, send feedback that steers the learning: give --token-env NAME, "
                             "or --no-token-on-purpose when something in front of it checks who asks")
        log.warning("serving on %s without a token (--no-token-on-purpose): anyone who reaches it may route"
                    "%s", args.host, " and send feedback" if args.learn else "")
    if args.workers > 1 and args.learn and not is_fleet(args.learn):
        raise UsageError(f"--workers {args.workers} with --learn {args.learn}: one process learns into a state "
                         "file; give --learn redis://HOST:PORT/DB?key=NAME for the workers to share one log")
    limits = Limits(max_body=args.max_body, max_inputs=args.max_inputs, max_text=args.max_text, timeout=args.timeout,
                    max_header=args.max_header)
    out = serve(args.profile, host=args.host, port=args.port, embedder=args.embedder, limits=limits, token=token,
          access_log=args.access_log, watch_interval=args.watch_interval, log_level=args.log_level,
          learn=args.learn, pending=args.pending, learn_window=args.learn_window, save_interval=args.save_interval,
          budget=budget, budget_every=args.budget_every, drift=drift, drift_every=args.drift_every,
          allowed_hosts=args.allowed_host or (), any_embedder=args.any_embedder, workers=args.workers, tenants=tenants, shadow=args.shadow,
          shadow_clip=args.shadow_clip)
    return out if isinstance(out, int) else 0


def _tenants(args, profile):
    """The tenants --tokens, --tenant-header and --budgets name, or None."""
    from ..routing._router import Router
    from ..service._tenants import Tenants, read_budgets, read_tokens
    if not (args.tokens or args.tenant_header or args.budgets):
        return None
    if args.budgets and not (args.tokens or args.tenant_header):
        raise UsageError("--budgets needs tenants to hold them for: give --tokens FILE (a token per tenant) or "
                         "--tenant-header NAME (the header a gateway in front names the tenant in)")
    if args.tenant_header and not (args.token_env or args.no_token_on_purpose):
        raise UsageError("--tenant-header trusts a header anyone could send: give --token-env NAME, the token the "
                         "gateway in front sends, or --no-token-on-purpose when nothing else can reach the service")
    router = Router(profile)
    try:
        tokens = read_tokens(args.tokens) if args.tokens else None
        targets, default = read_budgets(args.budgets, router) if args.budgets else ({}, None)
    except (OSError, ValueError) as e:
        raise UsageError(str(e)) from None
    return Tenants(router, tokens=tokens, header=args.tenant_header, budgets=targets, default=default,
                   window=args.budget_window)


def _serve_command(new):
    """The routing service."""
    p = new("serve", "a routing HTTP service: POST /v1/route, GET /healthz, GET /metrics (and POST /v1/feedback "
            "with --learn)")
    p.add_argument("profile", help="the profile to serve (.json or .msgpack); swapped on SIGHUP or when the file "
                   "changes")
    p.add_argument("--embedder", help=EMBEDDER_HELP)
    p.add_argument("--any-embedder", action="store_true",
                   help="embed texts with --embedder even when the profile names another embedder")
    p.add_argument("--host", default="127.0.0.1", help="address to bind; another than 127.0.0.1 exposes the "
                   "service beyond this machine")
    p.add_argument("--allowed-host", action="append", metavar="NAME", help="a Host name clients reach the "
                   "service by, besides the bound address, localhost and 127.0.0.1 (repeat for several; '*' for "
                   "any): other Host headers are refused (400), so that a web page cannot reach the service "
                   "through a name of its own")
    p.add_argument("--port", type=int, default=8000, help="port to bind")
    p.add_argument("--workers", type=_count(1), default=1, help="processes serving the port, one core each (with "
                   "--learn, a redis:// log they share)")
    p.add_argument("--no-token-on-purpose", action="store_true", help="bind an address beyond this machine without "
                   "--token-env, because something in front of the service checks who asks (refused otherwise; "
                   "logged as a warning)")
    p.add_argument("--token-env", help="name of an environment variable holding a bearer token every request "
                   "must carry (the token itself never goes on the command line)")
    p.add_argument("--access-log", help="append one JSON line per decision to this file")
    p.add_argument("--max-body", type=_count(1), default=1 << 20, help="largest request body, in bytes")
    p.add_argument("--max-inputs", type=_count(1), default=256, help="most texts or vectors per request")
    p.add_argument("--max-text", type=_count(1), default=100_000, help="longest text, in characters")
    p.add_argument("--max-header", type=_count(1024), default=64 << 10, help="largest request line and headers, "
                   "in bytes (more: 431)")
    p.add_argument("--timeout", type=float, default=30.0, help="seconds a request may take to be answered, and to "
                   "arrive whole (else 408)")
    p.add_argument("--watch-interval", type=float, default=1.0, help="seconds between looks at the profile "
                   "file (0: only SIGHUP swaps)")
    p.add_argument("--learn", metavar="STATE", help="learn from outcomes: routes explore, each decision gets an "
                   "id, POST /v1/feedback takes outcomes by id, and the learning state is kept in STATE (made if "
                   "missing; the profile file is then not swapped), with a journal beside it (STATE.journal.N) "
                   "that a restart replays; or redis://HOST:PORT/DB?key=NAME: a log in Redis that every replica "
                   "shares, each taking feedback for any decision")
    p.add_argument("--pending", type=_count(1), default=100_000, help="with --learn: the most recent decisions "
                   "whose outcome may still come")
    p.add_argument("--learn-window", type=_count(500), metavar="N", help="with --learn: remember only the N most "
                   "recent outcomes (at least 500), re-fitting at least every N/2: bounds the state's size and "
                   "memory (kept in the state; default: what the state has, else every outcome)")
    p.add_argument("--save-interval", type=float, default=60.0, help="with --learn: seconds between writes of "
                   "the state when it has changed (it is also written at stop)")
    p.add_argument("--shadow", metavar="CANDIDATE", help="with --learn: route every decision with this profile "
                   "too, without effect on the answer, and judge it by the outcomes (inverse propensity weighting): "
                   "on /metrics, on /healthz, and beside the state (STATE.shadow.json, shown by norvane inspect STATE)")
    p.add_argument("--shadow-clip", type=float, metavar="W", help="with --shadow: count a weight 1/propensity "
                   "above W as W (less variance where the served policy rarely draws what the candidate would "
                   "choose, for some bias; default: no bound, unbiased)")
    p.add_argument("--tokens", metavar="FILE", help="tenants by their tokens: a JSON or YAML file mapping each "
                   "tenant to \"sha256:<hex digest of its token>\"; a request with any of them is let in and counted "
                   "for its tenant (beside --token-env's shared token)")
    p.add_argument("--tenant-header", metavar="NAME", help="the request header that names the tenant, set by a "
                   "gateway in front that has authenticated the caller")
    p.add_argument("--budgets", metavar="FILE", help="each tenant's budget: a JSON or YAML file {\"default\": "
                   "{\"max_mean_price\": X}, \"tenants\": {NAME: {\"max_mean_price\": X} or {\"max_share\": "
                   "{ID: F}}}}; each is calibrated on that tenant's own last --budget-window prompts")
    p.add_argument("--max-price", type=float, help="hold a budget: requests without a cost_bias are routed at "
                   "the bias calibrated on the recent traffic to keep its mean list price at most this, found again "
                   "every --budget-every seconds (the profile's default bias until 100 prompts have come; with "
                   "--learn, by what the learner's draws cost on average)")
    p.add_argument("--max-share", action="append", metavar="ID=F", help="hold a budget as the largest share of "
                   "traffic a model may get (repeat for several), as --max-price does")
    p.add_argument("--budget-window", type=_count(1), default=2000, help="with --max-price or --max-share: the "
                   "most recent prompts the bias is calibrated on")
    p.add_argument("--budget-every", type=float, default=10.0, help="with --max-price or --max-share: seconds "
                   "between calibrations (each when new prompts came)")
    p.add_argument("--drift-reference", metavar="FILE", help="watch for drift: the recent traffic is compared "
                   "with this training report (train --report, .json), these reference embeddings (.npy) or the "
                   "prompts a learning state learned from (.npz, as it is at the start) every --drift-every "
                   "seconds, shown in /healthz and /metrics, and a change of verdict is logged")
    p.add_argument("--drift-window", type=_count(1), default=2000, help="with --drift-reference: the most recent "
                   "prompts compared (from 200 on)")
    p.add_argument("--drift-every", type=float, default=60.0, help="with --drift-reference: seconds between checks")
    p.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])
    p.set_defaults(func=cmd_serve)
