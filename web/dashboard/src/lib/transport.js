// The one door between the screens and the system. A screen asks for a
// route ("GET /api/kits", "POST /api/kit-update/plan" with a body) or
// follows a stream; which transport answers — HTTP to the dashboard server
// or the desktop window's bridge objects — is chosen once at start-up and
// the screens never learn which. Every failure reaches a screen as a
// TransportError whose kind says what the user can do about it.

// "unreachable": nothing answered (the server is stopped);
// "unauthorized": the answer was a refusal for want of the token;
// "absent": this transport has no way to reach the route;
// "failed": the route answered with an error.
export class TransportError extends Error {
  constructor(kind, message, status = 0) {
    super(message);
    this.kind = kind;
    this.status = status;
  }
}

let current = null;

// Installs the transport every later call goes through. A transport is
// {name, request({method, path, body}) -> Promise<reply>,
//  follow(path, onFrame, signal, {method, body}?) -> Promise<void>}.
export function UseTransport(t) {
  current = t;
}

export function TransportName() {
  return current ? current.name : "";
}

function Need() {
  if (!current) throw new TransportError("absent", "no transport is installed");
  return current;
}

export function Request(method, path, body) {
  return Need().request({ method, path, body });
}

export const Get = (path) => Request("GET", path);
export const Post = (path, body) => Request("POST", path, body === undefined ? {} : body);
export const Delete = (path) => Request("DELETE", path);

// Calls onFrame({id, event, data}) for each frame of the stream at path;
// resolves when it ends, rejects with a TransportError when it cannot open.
// A stream that a write starts (a migration's run) passes {method, body}.
export function Follow(path, onFrame, signal, opts) {
  return Need().follow(path, onFrame, signal, opts);
}

// A path with its query: the members of params that are set, in order.
export function WithQuery(path, params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params || {})) if (v !== undefined && v !== null && v !== "") q.set(k, String(v));
  const s = q.toString();
  return s ? path + "?" + s : path;
}
