// One ts-mls group member, driven line by line over stdin and stdout: each input
// line is a JSON command, each output line its JSON answer ({"error": text} on
// failure). Bytes travel as lower-case hex. The member keeps ts-mls's default
// capabilities (GREASE values included) and adds the group's roster extension type;
// the lifetime limit is raised to accept year-long key packages.
import readline from "node:readline";
import {
  createApplicationMessage, createCommit, createProposal, createGroup, joinGroup, processMessage,
  getCiphersuiteImpl, getCiphersuiteFromName, defaultCapabilities, emptyPskIndex,
  generateKeyPackage, encodeMlsMessage, decodeMlsMessage, encodeGroupState, decodeGroupState,
  acceptAll,
} from "ts-mls";
import { defaultClientConfig } from "ts-mls/clientConfig.js";

const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const impl = await getCiphersuiteImpl(
  getCiphersuiteFromName("MLS_128_DHKEMX25519_CHACHA20POLY1305_SHA256_Ed25519"));
const config = {
  ...defaultClientConfig,
  lifetimeConfig: { ...defaultClientConfig.lifetimeConfig, maximumTotalLifetime: 400n * 86400n },
};

let state = null;
const packages = [];  // our key packages not yet used: {publicPackage, privatePackage}

const kRosterExtension = 0xf0a1;

function capabilities() {
  const c = defaultCapabilities();
  return { ...c, extensions: [...c.extensions, kRosterExtension] };
}

function lifetime() {
  const now = BigInt(Math.floor(Date.now() / 1000));
  return { notBefore: now - 60n, notAfter: now + 20n * 86400n };
}

async function keyPackage(identity) {
  const credential = { credentialType: "basic", identity: new TextEncoder().encode(identity) };
  const kp = await generateKeyPackage(credential, capabilities(), lifetime(), [], impl);
  packages.push(kp);
  return kp;
}

function decode(h) {
  const m = decodeMlsMessage(unhex(h), 0);
  if (!m) throw new Error("message does not decode");
  return m[0];
}

// The state passes through its byte form after every change, as a stored state would.
function roundTrip(s) {
  const bytes = encodeGroupState(s);
  const back = decodeGroupState(bytes, 0);
  if (!back) throw new Error("state does not decode");
  return { ...back[0], clientConfig: config };
}

function summary() {
  return {
    epoch: Number(state.groupContext.epoch),
    authenticator: hex(state.keySchedule.epochAuthenticator),
    removed: state.groupActiveState.kind === "removedFromGroup",
  };
}

const commands = {
  async key_package({ identity }) {
    const kp = await keyPackage(identity);
    return { key_package: hex(encodeMlsMessage({ version: "mls10", wireformat: "mls_key_package", keyPackage: kp.publicPackage })) };
  },
  async create({ identity, group_id, extensions }) {
    const kp = await keyPackage(identity);
    packages.pop();
    const ext = (extensions ?? []).map((e) => ({ extensionType: e.type, extensionData: unhex(e.data) }));
    state = roundTrip(await createGroup(unhex(group_id), kp.publicPackage, kp.privatePackage, ext, impl, config));
    return summary();
  },
  async join({ welcome }) {
    const w = decode(welcome);
    let lastError;
    for (const kp of packages) {
      try {
        state = roundTrip(await joinGroup(w.welcome, kp.publicPackage, kp.privatePackage, emptyPskIndex, impl, undefined, undefined, config));
        packages.splice(packages.indexOf(kp), 1);
        return summary();
      } catch (e) {
        lastError = e;
      }
    }
    throw lastError ?? new Error("no key package");
  },
  async commit({ adds, removes, extensions, public: pub }) {
    const proposals = [];
    for (const a of adds ?? []) proposals.push({ proposalType: "add", add: { keyPackage: decode(a).keyPackage } });
    for (const r of removes ?? []) proposals.push({ proposalType: "remove", remove: { removed: r } });
    if (extensions)
      proposals.push({ proposalType: "group_context_extensions", groupContextExtensions: {
        extensions: extensions.map((e) => ({ extensionType: e.type, extensionData: unhex(e.data) })) } });
    const r = await createCommit({ state, cipherSuite: impl }, { extraProposals: proposals, ratchetTreeExtension: true, wireAsPublicMessage: !!pub });
    state = roundTrip(r.newState);
    return {
      ...summary(),
      commit: hex(encodeMlsMessage(r.commit)),
      welcome: r.welcome ? hex(encodeMlsMessage({ version: "mls10", wireformat: "mls_welcome", welcome: r.welcome })) : null,
    };
  },
  async propose_remove({ leaf, public: pub }) {
    const r = await createProposal(state, !!pub, { proposalType: "remove", remove: { removed: leaf } }, impl);
    state = roundTrip(r.newState);
    return { message: hex(encodeMlsMessage(r.message)) };
  },
  async send({ text }) {
    const r = await createApplicationMessage(state, new TextEncoder().encode(text), impl);
    state = roundTrip(r.newState);
    return { message: hex(encodeMlsMessage({ version: "mls10", wireformat: "mls_private_message", privateMessage: r.privateMessage })) };
  },
  async process({ message }) {
    const r = await processMessage(decode(message), state, emptyPskIndex, acceptAll, impl);
    state = roundTrip(r.newState);
    const out = summary();
    if (r.kind === "applicationMessage") out.text = new TextDecoder().decode(r.message);
    return out;
  },
  async leaf_of({ identity }) {
    const want = hex(new TextEncoder().encode(identity));
    const nodes = state.ratchetTree;
    for (let i = 0; i < nodes.length; i += 2) {
      const n = nodes[i];
      if (n && n.leaf.credential.credentialType === "basic" && hex(n.leaf.credential.identity) === want) return { leaf: i / 2 };
    }
    throw new Error("no such member");
  },
  // Times, in milliseconds and best of three, what the benchmark compares: a commit
  // adding one member to a group of `size` (made, and processed by a member) and
  // protect and unprotect of a message of `message_size` bytes, each with the state
  // passed through its byte form on both sides.
  async bench({ size, message_size }) {
    const groupId = new TextEncoder().encode("bench-" + size);
    const creator = await keyPackage("creator");
    packages.pop();
    let a = await createGroup(groupId, creator.publicPackage, creator.privatePackage, [], impl, config);
    const others = [];
    for (let i = 1; i < size; ++i) others.push(await keyPackage("m" + i));
    packages.length = 0;
    const setup = await createCommit({ state: a, cipherSuite: impl }, {
      extraProposals: others.map((kp) => ({ proposalType: "add", add: { keyPackage: kp.publicPackage } })),
      ratchetTreeExtension: true,
    });
    a = setup.newState;
    const b = await joinGroup(setup.welcome, others[0].publicPackage, others[0].privatePackage, emptyPskIndex, impl, undefined, undefined, config);
    const aBytes = encodeGroupState(a), bBytes = encodeGroupState(b);
    const load = (bytes) => ({ ...decodeGroupState(bytes, 0)[0], clientConfig: config });
    const best = async (f) => {
      let t = Infinity;
      for (let i = 0; i < 3; ++i) {
        const start = performance.now();
        await f();
        t = Math.min(t, performance.now() - start);
      }
      return t;
    };
    const joiner = await keyPackage("new");
    packages.length = 0;
    let commit;
    const made = await best(async () => {
      const r = await createCommit({ state: load(aBytes), cipherSuite: impl }, {
        extraProposals: [{ proposalType: "add", add: { keyPackage: joiner.publicPackage } }], ratchetTreeExtension: true });
      encodeGroupState(r.newState);
      commit = r.commit;
    });
    const processed = await best(async () => {
      const r = await processMessage(commit, load(bBytes), emptyPskIndex, acceptAll, impl);
      encodeGroupState(r.newState);
    });
    const payload = new Uint8Array(message_size).fill(7);
    let msg;
    const protect = await best(async () => {
      const r = await createApplicationMessage(load(aBytes), payload, impl);
      encodeGroupState(r.newState);
      msg = { version: "mls10", wireformat: "mls_private_message", privateMessage: r.privateMessage };
    });
    const unprotect = await best(async () => {
      const r = await processMessage(msg, load(bBytes), emptyPskIndex, acceptAll, impl);
      encodeGroupState(r.newState);
    });
    return { made, processed, protect, unprotect };
  },
};

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  let answer;
  try {
    const cmd = JSON.parse(line);
    const f = commands[cmd.op];
    if (!f) throw new Error("unknown op " + cmd.op);
    answer = await f(cmd);
  } catch (e) {
    answer = { error: String(e && e.message ? e.message : e) };
  }
  process.stdout.write(JSON.stringify(answer) + "\n");
}
