(function () {
  'use strict';
  var api = window.__VEMLAR__;
  if (!api || api.http) return;
  function cmd(name, args) { return api.invoke('plugin:http|' + name, args); }
  function release(rid) { return api.invoke('plugin:resources|close', { rid: rid }).catch(function () {}); }

  function toBase64(buffer) {
    var bytes = new Uint8Array(buffer), text = '';
    for (var i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function fromBase64(text) {
    var raw = atob(text), bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }
  function abortError(signal) {
    return signal.reason !== undefined ? signal.reason : new DOMException('The operation was aborted.', 'AbortError');
  }
  var NULL_BODY_STATUS = [101, 103, 204, 205, 304];
  var STANDARD_METHODS = ['DELETE', 'GET', 'HEAD', 'OPTIONS', 'PATCH', 'POST', 'PUT'];
  // A body the page drops unread still frees its request.
  var unread = typeof FinalizationRegistry === 'function' ? new FinalizationRegistry(release) : null;

  // Any body a browser's fetch takes, as bytes, with the content type it implies.
  function bodyBytes(body, headers, request) {
    if (body === undefined || body === null) {
      return request && request.body ? request.arrayBuffer() : Promise.resolve(null);
    }
    var wrapped = new Response(body);
    var type = wrapped.headers.get('content-type');
    if (type && !headers.has('content-type')) headers.set('content-type', type);
    return wrapped.arrayBuffer();
  }

  function fetch(input, init) {
    init = init || {};
    var request = typeof Request === 'function' && input instanceof Request ? input : null;
    var url = request ? request.url : (input instanceof URL ? input.href : String(input));
    var method = String(init.method || (request ? request.method : 'GET'));
    if (STANDARD_METHODS.indexOf(method.toUpperCase()) >= 0) method = method.toUpperCase();
    // Headers without a guard keep every field the page sets, as a desktop client may.
    var headers = new Headers(init.headers || (request ? request.headers : undefined));
    var signal = init.signal || (request ? request.signal : null);
    if (signal && signal.aborted) return Promise.reject(abortError(signal));
    var rid = null, aborted = null;
    var onAbort = function () { aborted = abortError(signal); if (rid !== null) release(rid); };
    if (signal) signal.addEventListener('abort', onAbort, { once: true });
    function check(value) { if (aborted) throw aborted; return value; }

    return bodyBytes(init.body, headers, request).then(function (bytes) {
      var fields = [];
      headers.forEach(function (value, name) { fields.push([name, value]); });
      return cmd('fetch', { method: method, url: url, headers: fields, body: bytes ? toBase64(bytes) : null });
    }).then(function (id) {
      rid = id;
      if (aborted) { release(rid); throw aborted; }
      return cmd('fetch_send', { rid: rid }).then(check, function (error) { release(rid); throw check(error); });
    }).then(function (head) {
      var ended = false;
      function end() {
        ended = true;
        if (signal) signal.removeEventListener('abort', onAbort);
        if (unread && body) unread.unregister(body);
      }
      var nullBody = method === 'HEAD' || NULL_BODY_STATUS.indexOf(head.status) >= 0;
      var body = null;
      if (nullBody) { end(); release(rid); } else {
        body = new ReadableStream({
          pull: function (controller) {
            function next() {
              return cmd('fetch_read_body', { rid: rid }).then(function (answer) {
                if (aborted) throw aborted;
                if (answer.end) { end(); controller.close(); return; }
                if (!answer.chunk) return next();
                controller.enqueue(fromBase64(answer.chunk));
              }, function (error) { end(); throw check(error); });
            }
            return next().catch(function (error) { controller.error(error); });
          },
          cancel: function () { end(); release(rid); }
        });
      }
      var response = new Response(body, { status: head.status, statusText: head.statusText, headers: head.headers });
      Object.defineProperty(response, 'url', { value: head.url });
      if (unread && body && !ended) unread.register(body, rid, body);
      return response;
    });
  }

  Object.defineProperty(api, 'http', { value: Object.freeze({ fetch: fetch }), enumerable: true });
})();
