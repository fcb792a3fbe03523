// A gRPC health client of @grpc/grpc-js with the grpc.health.v1 service definition of npm
// grpc-health-check, against a running kescol's health check (the healthcheck extension's
// peers_test.sh runs it):
//
//   node health_client.mjs serve <host:port> <token>
//       Check, List and Watch answers, bearer authentication, and many Watches open beside a
//       Check; prints "READY" with the Watches still open and, when standard input closes (the
//       collector is being stopped), checks that every Watch ended with "Server shutting down.".
//   node health_client.mjs recovery <host:port>
//       a pipeline in a lasting recoverable error: SERVING first, NOT_SERVING once the recovery
//       duration has passed, on both Check and Watch.
//
// Prints "OK" on success; any failure ends the process with a message and exit code 1.
import grpc from "@grpc/grpc-js";
import { service } from "grpc-health-check";

const Client = grpc.makeGenericClientConstructor(service, "Health");
const [, , mode, address, token] = process.argv;
const WATCHES = 64;

function fail(msg) {
  console.error("FAIL: " + msg);
  process.exit(1);
}

function metadata(tok) {
  const md = new grpc.Metadata();
  if (tok) md.set("authorization", "Bearer " + tok);
  return md;
}

function check(client, svc, tok) {
  return new Promise((resolve) => {
    client.check({ service: svc }, metadata(tok), { deadline: Date.now() + 5000 }, (err, res) =>
      resolve(err ? { code: err.code, details: err.details } : { status: res.status }),
    );
  });
}

function list(client, tok) {
  return new Promise((resolve) => {
    client.list({}, metadata(tok), { deadline: Date.now() + 5000 }, (err, res) =>
      resolve(err ? { code: err.code, details: err.details } : { res }),
    );
  });
}

// A Watch whose answers and end are recorded; next() waits for the n-th answer.
function watch(client, svc, tok) {
  const w = { statuses: [], end: null, waiters: [] };
  const call = client.watch({ service: svc }, metadata(tok));
  const wake = () => {
    w.waiters = w.waiters.filter(([n, resolve]) => {
      if (w.statuses.length >= n || w.end) {
        resolve();
        return false;
      }
      return true;
    });
  };
  call.on("data", (res) => {
    w.statuses.push(res.status);
    wake();
  });
  call.on("error", (err) => {
    w.end = { code: err.code, details: err.details };
    wake();
  });
  call.on("end", () => {
    if (!w.end) w.end = { code: grpc.status.OK, details: "" };
    wake();
  });
  w.call = call;
  w.next = (n, ms) =>
    Promise.race([
      new Promise((resolve) => {
        w.waiters.push([n, resolve]);
        wake();
      }),
      new Promise((resolve) => setTimeout(resolve, ms)),
    ]).then(() => w.statuses.length >= n);
  return w;
}

function expectEqual(what, got, want) {
  if (JSON.stringify(got) !== JSON.stringify(want)) {
    fail(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
  }
}

async function serve(client) {
  // Bearer authentication guards every method.
  for (const [what, tok] of [["no token", ""], ["wrong token", "not-" + token]]) {
    const r = await check(client, "", tok);
    expectEqual(`Check with ${what}`, r.code, grpc.status.UNAUTHENTICATED);
  }
  const table = [
    ["", { status: "SERVING" }],
    ["traces", { status: "SERVING" }],
    ["extensions", { status: "SERVING" }],
    ["metrics", { code: grpc.status.NOT_FOUND, details: "Service not found." }],
  ];
  for (const [svc, want] of table) expectEqual(`Check ${JSON.stringify(svc)}`, await check(client, svc, token), want);
  expectEqual("List", await list(client, token), {
    code: grpc.status.UNIMPLEMENTED,
    details: "method List not implemented",
  });

  // A pipeline that does not exist is unknown to Watch, which keeps watching.
  const unknown = watch(client, "metrics", token);
  if (!(await unknown.next(1, 10000))) fail("Watch metrics: no first answer " + JSON.stringify(unknown.end));
  expectEqual("Watch metrics", unknown.statuses, ["SERVICE_UNKNOWN"]);
  if (unknown.end) fail("Watch metrics ended: " + JSON.stringify(unknown.end));

  // Many Watches at once hold no server thread: each gets its answer and a Check still answers.
  const watches = [];
  for (let i = 0; i < WATCHES; i++) watches.push(watch(client, i % 2 ? "traces" : "", token));
  const firsts = await Promise.all(watches.map((w) => w.next(1, 15000)));
  const missing = firsts.filter((ok) => !ok).length;
  if (missing) fail(`${missing} of ${WATCHES} Watches got no answer`);
  for (const w of watches) expectEqual("Watch answer", w.statuses, ["SERVING"]);
  expectEqual(`Check with ${WATCHES} Watches open`, await check(client, "traces", token), { status: "SERVING" });

  // The collector stops: every Watch ends with the aggregator's closing.
  console.log("READY");
  await new Promise((resolve) => {
    process.stdin.on("end", resolve);
    process.stdin.resume();
  });
  const all = [unknown, ...watches];
  await Promise.all(all.map((w) => w.next(Infinity, 15000)));
  for (const w of all) {
    expectEqual("Watch end at shutdown", w.end, { code: grpc.status.CANCELLED, details: "Server shutting down." });
  }
}

async function recovery(client) {
  const w = watch(client, "traces", "");
  if (!(await w.next(2, 20000))) fail("Watch traces: " + JSON.stringify(w.statuses) + " " + JSON.stringify(w.end));
  expectEqual("Watch through a lasting recoverable error", w.statuses, ["SERVING", "NOT_SERVING"]);
  expectEqual("Check after the recovery duration", await check(client, "traces", ""), { status: "NOT_SERVING" });
  expectEqual("Check of the extensions", await check(client, "extensions", ""), { status: "SERVING" });
  w.call.cancel();
}

const client = new Client(address, grpc.credentials.createInsecure());
await new Promise((resolve) =>
  client.waitForReady(Date.now() + 15000, (err) => (err ? fail("not ready: " + err.message) : resolve())),
);
if (mode === "serve") await serve(client);
else if (mode === "recovery") await recovery(client);
else fail("unknown mode " + mode);
console.log("OK");
process.exit(0);
