// The page's one path to the native commands.
//
// Contract with the native shell: before any page script runs, the shell defines a frozen global
// function
//   window.__rdInvoke(cmd, argsJson, options) -> Promise
// where `cmd` is the command name, `argsJson` the arguments object as JSON text and `options`
// whatever the caller passed (the page passes none; the shell may ignore it). The promise
// resolves with the command's JSON answer as a parsed value, with an ArrayBuffer for a raw-bytes
// answer (`next_frame`; zero length when nothing is new), and rejects with the command's error
// value, a plain string. Outside the shell the global is missing and every call rejects.

export function invoke(cmd, args = {}, options) {
  const bridge = window.__rdInvoke;
  if (typeof bridge !== 'function') {
    return Promise.reject('IPC bridge unavailable');
  }
  try {
    return Promise.resolve(bridge(cmd, JSON.stringify(args), options));
  } catch (e) {
    return Promise.reject(e);
  }
}
