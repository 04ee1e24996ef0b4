#pragma once
// Scripts the shell puts into the page.
namespace tovimar::page_scripts {

// Installed before any page script runs: the page's interface to the shell.
//   __TOVIMAR__.invoke(cmd, args) -> Promise of the JSON answer (rejects with {code, message})
//   __TOVIMAR__.listen(event, handler) -> unlisten(); handler receives the payload
//   __TOVIMAR__.assetUrl(path) -> URL of a local file
//   __TOVIMAR__.dialog.{message(text), ask(text), open(options), save(options)}
inline constexpr const char* bridge = R"JS(
(function () {
  if (window.__TOVIMAR__) return;
  var handlers = {};
  var nextId = 1;
  // Video and audio play only over http(s): those go to the media server.
  var media = /\.(mp4|mov|m4v|mkv|webm|avi|wmv|flv|mpg|mpeg|ogv|mp3|m4a|aac|wav|flac|ogg|oga|opus)$/i;
  function post(cmd, args) {
    var msg = JSON.stringify({ cmd: cmd, args: args === undefined ? {} : args });
    return window.webkit.messageHandlers.tovimar.postMessage(msg).then(
      function (text) { return text === undefined || text === null ? null : JSON.parse(text); },
      function (err) { throw failure((err && err.message !== undefined) ? err.message : String(err)); });
  }
  // The shell answers a failed command with the JSON text of {code, message}.
  function failure(text) {
    try {
      var e = JSON.parse(text);
      if (e && typeof e.code === 'string' && typeof e.message === 'string') return { code: e.code, message: e.message };
    } catch (ignored) {}
    return { code: 'internal', message: text };
  }
  window.__TOVIMAR__ = {
    invoke: post,
    listen: function (event, handler) {
      var id = nextId++;
      (handlers[event] = handlers[event] || {})[id] = handler;
      return function () { if (handlers[event]) delete handlers[event][id]; };
    },
    assetUrl: function (path) {
      var base = window.__TOVIMAR_MEDIA_BASE__;
      if (base && media.test(path)) return base + encodeURIComponent(path);
      return 'asset://localhost/' + encodeURIComponent(path);
    },
    dialog: {
      message: function (text) { return post('plugin:dialog|message', { message: String(text) }); },
      ask: function (text) { return post('plugin:dialog|ask', { message: String(text) }); },
      open: function (options) { return post('plugin:dialog|open', options || {}); },
      save: function (options) { return post('plugin:dialog|save', options || {}); }
    },
    __emit: function (event, payload) {
      var hs = handlers[event];
      if (!hs) return;
      Object.keys(hs).forEach(function (k) {
        try { hs[k](payload); } catch (e) { console.error(e); }
      });
    }
  };
})();
)JS";

// Shows what went wrong when the interface did not mount within four seconds.
inline constexpr const char* diagnostics = R"JS(
(function () {
  if (window.__diagInstalled) return;
  window.__diagInstalled = true;
  var lines = [];
  window.addEventListener('error', function (e) {
    var t = e.target;
    if (t && t !== window && (t.src || t.href)) {
      lines.push('Failed to load resource: ' + (t.src || t.href));
      return;
    }
    var s = 'JS error: ' + e.message;
    if (e.filename) s += ' @ ' + e.filename + ':' + e.lineno;
    lines.push(s);
  }, true);
  window.addEventListener('unhandledrejection', function (e) {
    var r = e.reason;
    lines.push('Unhandled rejection: ' + ((r && (r.stack || r.message)) || r));
  });
  document.addEventListener('securitypolicyviolation', function (e) {
    lines.push('CSP violation: blocked=' + e.blockedURI + ' directive=' + e.violatedDirective +
               ' disposition=' + e.disposition);
  });
  setTimeout(function () {
    var root = document.getElementById('root');
    if (root && root.firstElementChild) return;
    var pre = document.getElementById('__diag');
    if (!pre) {
      pre = document.createElement('pre');
      pre.id = '__diag';
      pre.style.cssText = 'position:fixed;inset:0;z-index:2147483647;margin:0;padding:20px;' +
        'white-space:pre-wrap;background:#0b0b0c;color:#e6e6e6;' +
        'font:13px/1.5 monospace;overflow:auto';
      (document.body || document.documentElement).appendChild(pre);
    }
    var head = ['Tovimar could not finish loading.', '',
      'href: ' + location.href,
      'bridge: ' + (typeof window.__TOVIMAR__ !== 'undefined'),
      'root element: ' + (root ? 'present' : 'MISSING'),
      'readyState: ' + document.readyState, ''];
    var body = lines.length ? lines
      : ['(no JS errors captured \u2014 the frontend bundle likely never executed)'];
    pre.textContent = head.concat(body).join('\n');
    var urls = [];
    document.querySelectorAll('script[src]').forEach(function (s) { urls.push(s.src); });
    document.querySelectorAll('link[rel="stylesheet"][href]').forEach(function (l) { urls.push(l.href); });
    Promise.all(urls.map(function (u) {
      return fetch(u, { cache: 'no-store' }).then(function (r) {
        return u + ' -> HTTP ' + r.status + ' content-type=' + r.headers.get('content-type');
      }, function (err) { return u + ' -> fetch threw: ' + err; });
    })).then(function (probe) {
      pre.textContent = head.concat(body, ['', '--- active fetch probe ---'], probe).join('\n');
    });
  }, 4000);
})();
)JS";

}  // namespace tovimar::page_scripts
