// Clients of the Jaeger remote-sampling extension in a running kescol (tools/e2e/jaeger_sampling_e2e.py
// runs them):
//
//   node jaeger_sampling_client.mjs sampler <host:port> <service>
//       npm jaeger-client's remote sampler polls "/sampling" until it has switched to a strategy;
//       prints the sampler it switched to as JSON ({"type", "rate" | "max" | "default", "lowerBound",
//       "ops"}).
//   node jaeger_sampling_client.mjs grpc <host:port> <sampling.proto> <service> [token]
//       @grpc/grpc-js with our sampling.proto calls GetSamplingStrategy; grpc-health-check asks
//       for jaeger.api_v2.SamplingManager; grpc-js-reflection-client lists the services, then
//       calls GetSamplingStrategy again through the descriptors reflection gave. Prints one JSON
//       object with each answer, or {"code", "details"} for a failed call.
//
// Any unexpected failure ends the process with a message and exit code 1.
import grpc from "@grpc/grpc-js";
import protoLoader from "@grpc/proto-loader";
import { service as healthService } from "grpc-health-check";
import { GrpcReflection } from "grpc-js-reflection-client";
import jaeger from "jaeger-client";

const [, , mode, ...args] = process.argv;

function fail(msg) {
  console.error("FAIL: " + msg);
  process.exit(1);
}

setTimeout(() => fail("timed out"), 20000).unref();

function describe(sampler) {
  const name = sampler.name();
  if (name === "ProbabilisticSampler") return { type: "probabilistic", rate: sampler._samplingRate };
  if (name === "RateLimitingSampler") return { type: "ratelimiting", max: sampler._maxTracesPerSecond };
  if (name === "PerOperationSampler") {
    const ops = {};
    for (const [op, s] of Object.entries(sampler._samplersByOperation)) ops[op] = s._probabilisticSampler._samplingRate;
    return {
      type: "peroperation",
      default: sampler._defaultSampler._samplingRate,
      lowerBound: sampler._defaultLowerBound,
      ops,
    };
  }
  return { type: name };
}

function samplerMode([hostPort, serviceName]) {
  const errors = new Set();
  const logger = { info() {}, error: (m) => errors.add(m) };
  const sampler = new jaeger.RemoteSampler(serviceName, {
    hostPort,
    refreshInterval: 50,
    logger,
    onSamplerUpdate: (s) => {
      console.log(JSON.stringify(describe(s)));
      sampler.close();
      process.exit(0);
    },
  });
  setTimeout(() => fail("no strategy taken; errors: " + JSON.stringify([...errors])), 15000).unref();
}

function metadata(token) {
  const md = new grpc.Metadata();
  if (token) md.set("authorization", "Bearer " + token);
  return md;
}

function unary(client, method, req, token) {
  return new Promise((resolve) => {
    client[method](req, metadata(token), { deadline: Date.now() + 5000 }, (err, res) =>
      resolve(err ? { code: err.code, details: err.details } : res),
    );
  });
}

async function grpcMode([address, protoPath, serviceName, token]) {
  const creds = grpc.credentials.createInsecure();
  const def = protoLoader.loadSync(protoPath, { keepCase: true, enums: String, longs: Number, defaults: false });
  const SamplingManager = grpc.loadPackageDefinition(def).jaeger.api_v2.SamplingManager;
  const out = {};
  out.strategy = await unary(new SamplingManager(address, creds), "GetSamplingStrategy", { serviceName }, token);

  const Health = grpc.makeGenericClientConstructor(healthService, "Health");
  out.health = await unary(new Health(address, creds), "check", { service: "jaeger.api_v2.SamplingManager" }, token);

  const reflection = new GrpcReflection(address, creds);
  try {
    out.services = await reflection.listServices("*", metadata(token));
    // A client that knows the service only through reflection.
    const descriptor = await reflection.getDescriptorBySymbol("jaeger.api_v2.SamplingManager", metadata(token));
    const pkg = descriptor.getPackageObject({ keepCase: true, enums: String, longs: Number, defaults: false });
    out.reflected = await unary(new pkg.jaeger.api_v2.SamplingManager(address, creds), "GetSamplingStrategy",
      { serviceName }, token);
  } catch (e) {
    const err = e.message !== undefined ? e : { message: String(e) };
    out.services = { error: String(err.message || err) };
  }
  console.log(JSON.stringify(out));
  process.exit(0);
}

if (mode === "sampler") samplerMode(args);
else if (mode === "grpc") grpcMode(args).catch((e) => fail(e.stack || String(e)));
else fail("unknown mode " + mode);
