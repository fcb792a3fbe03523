// Peers of tools/e2e/auth_e2e.py, all on 127.0.0.1:
//
//   node peers.mjs oauth2 <cert.pem> <key.pem> <log>
//       an OAuth2/OIDC server (npm oauth2-mock-server) over HTTPS; client-credentials tokens carry
//       sub = the Basic client id and groups ["ingest"]; one line per token request goes to <log>.
//   node peers.mjs jwtbearer <public.pem> <client id> <audience> <log>
//       a token endpoint for the JWT bearer grant that verifies the assertion with npm jose
//       (RS256, issuer and subject = client id, audience; "-" for its own token URL) and issues an
//       opaque token.
//   node peers.mjs jose
//       keys and tokens made with npm jose in all ten algorithms the collector accepts; serves
//       OpenID Connect discovery and the current JWK Set over HTTP. Commands on stdin, one JSON
//       line each, answered with one JSON line: {"gen": n, "file_issuer": ...} makes key
//       generation n and returns its JWK Set and tokens for both issuers (and an HS256 token).
//
// Each prints one line "READY <json>" when it serves, and ends when its standard input closes.
import { createServer } from "node:http";
import { appendFileSync, readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import * as jose from "jose";
import { OAuth2Server } from "oauth2-mock-server";

const ALGS = ["RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA"];

function endWithStdin(close) {
  process.stdin.on("end", async () => {
    await close();
    process.exit(0);
  });
  process.stdin.resume();
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

function readBody(req) {
  return new Promise((resolve) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => resolve(body));
  });
}

function reply(res, status, obj) {
  const body = JSON.stringify(obj);
  res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

async function oauth2([cert, key, log]) {
  const server = new OAuth2Server(key, cert);
  await server.issuer.keys.generate("RS256");
  server.service.on("beforeTokenSigning", (token, req) => {
    const basic = (req.headers.authorization || "").replace(/^Basic /, "");
    const id = decodeURIComponent(Buffer.from(basic, "base64").toString().split(":")[0] || "");
    token.payload.sub = id;
    token.payload.groups = ["ingest"];
    appendFileSync(log, JSON.stringify({ client: id, grant: req.body.grant_type, aud: req.body.aud || "" }) + "\n");
  });
  await server.start(0, "127.0.0.1");
  console.log("READY " + JSON.stringify({ issuer: server.issuer.url }));
  endWithStdin(() => server.stop());
}

async function jwtbearer([publicPem, clientId, audienceArg, log]) {
  let audience = audienceArg;
  const key = await jose.importSPKI(readFileSync(publicPem, "utf8"), "RS256");
  const server = createServer(async (req, res) => {
    const form = new URLSearchParams(await readBody(req));
    if (form.get("grant_type") !== "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return reply(res, 400, { error: "unsupported_grant_type" });
    }
    try {
      const { payload } = await jose.jwtVerify(form.get("assertion") || "", key, {
        algorithms: ["RS256"], issuer: clientId, subject: clientId, audience,
      });
      const token = "jb-" + randomBytes(12).toString("hex");
      appendFileSync(log, JSON.stringify({ ok: true, sub: payload.sub, scope: form.get("scope"), token }) + "\n");
      reply(res, 200, { access_token: token, token_type: "Bearer", expires_in: 300 });
    } catch (e) {
      appendFileSync(log, JSON.stringify({ ok: false, error: String(e.code || e.message) }) + "\n");
      reply(res, 400, { error: "invalid_grant", error_description: String(e.code || e.message) });
    }
  });
  const tokenURL = `http://127.0.0.1:${await listen(server)}/token`;
  if (audience === "-") audience = tokenURL;
  console.log("READY " + JSON.stringify({ token_url: tokenURL }));
  endWithStdin(() => new Promise((r) => server.close(r)));
}

async function makeKeys(gen) {
  const out = [];
  for (const alg of ALGS) {
    const opts = alg === "EdDSA" ? { crv: "Ed25519" } : alg.startsWith("ES") ? {} : { modulusLength: 2048 };
    const { publicKey, privateKey } = await jose.generateKeyPair(alg, opts);
    const jwk = await jose.exportJWK(publicKey);
    Object.assign(jwk, { kid: `${alg}-${gen}`, alg, use: "sig" });
    out.push({ alg, kid: jwk.kid, privateKey, jwk });
  }
  return out;
}

function sign(k, claims) {
  return new jose.SignJWT(claims)
    .setProtectedHeader({ alg: k.alg, kid: k.kid, typ: "JWT" })
    .setIssuedAt()
    .setExpirationTime("10m")
    .sign(k.privateKey);
}

async function joseTokens() {
  let jwks = { keys: [] };
  const server = createServer((req, res) => {
    if (req.url === "/.well-known/openid-configuration") {
      return reply(res, 200, {
        issuer, jwks_uri: issuer + "/jwks", id_token_signing_alg_values_supported: [...ALGS, "HS256"],
        response_types_supported: ["id_token"], subject_types_supported: ["public"],
      });
    }
    if (req.url === "/jwks") return reply(res, 200, jwks);
    reply(res, 404, {});
  });
  const issuer = `http://127.0.0.1:${await listen(server)}`;
  console.log("READY " + JSON.stringify({ issuer }));

  let pending = "";
  process.stdin.on("data", async (chunk) => {
    pending += chunk;
    let nl;
    while ((nl = pending.indexOf("\n")) >= 0) {
      const cmd = JSON.parse(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
      const keys = await makeKeys(cmd.gen);
      const set = { keys: keys.map((k) => k.jwk) };
      const tokens = {};
      for (const k of keys) {
        const claims = (iss) => ({ iss, aud: "gateway", sub: `user-${k.alg}`, groups: [`g-${k.alg}`, "all"] });
        tokens[k.alg] = { disc: await sign(k, claims(issuer)), file: await sign(k, claims(cmd.file_issuer)) };
      }
      const secret = new TextEncoder().encode("a shared secret of thirty-two bytes!");
      const hs256 = await new jose.SignJWT({ iss: issuer, aud: "gateway", sub: "mac" })
        .setProtectedHeader({ alg: "HS256", kid: "hs" }).setIssuedAt().setExpirationTime("10m").sign(secret);
      jwks = set;  // discovery serves the new generation only: the provider rotated
      console.log(JSON.stringify({ jwks: set, tokens, hs256 }));
    }
  });
  process.stdin.on("end", () => server.close(() => process.exit(0)));
}

const [cmd, ...args] = process.argv.slice(2);
const run = { oauth2, jwtbearer, jose: joseTokens }[cmd];
if (!run) {
  console.error("usage: node peers.mjs oauth2|jwtbearer|jose ...");
  process.exit(2);
}
run(args).catch((e) => {
  console.error(e);
  process.exit(1);
});
