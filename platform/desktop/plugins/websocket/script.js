(function () {
  'use strict';
  var api = window.__VEMLAR__;
  if (!api || api.websocket) return;
  function cmd(name, args) { return api.invoke('plugin:websocket|' + name, args); }

  // The connection's channel: its messages arrive as the event "vemlar://channel/{id}".
  function channelId() {
    var id = 0;
    while (id === 0) id = window.crypto.getRandomValues(new Uint32Array(1))[0];
    return id;
  }
  function headerList(headers) {
    if (!headers) return [];
    var list = [];
    new Headers(headers).forEach(function (value, name) { list.push([name, value]); });
    return list;
  }
  function bytesOf(data) {
    if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
    if (ArrayBuffer.isView(data)) return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    return Array.from(data || []);
  }

  function WebSocket(id, listeners, stop) {
    this.id = id;
    this.listeners = listeners;
    this._stop = stop;
  }

  // Messages that come before the first listener wait for it.
  WebSocket.connect = function (url, config) {
    var channel = channelId();
    var listeners = [], early = [];
    var stop = api.listen('vemlar://channel/' + channel, function (event) {
      var message = event.payload;
      if (listeners.length === 0) early.push(message);
      else listeners.slice().forEach(function (listener) { listener(message); });
      if (message.type === 'Close') {
        stop();
        if (socket) api.invoke('plugin:resources|close', { rid: socket.id }).catch(function () {});
      }
    });
    var socket = null;
    listeners.early = early;
    return cmd('connect', { url: String(url), onMessage: channel, headers: headerList(config && config.headers) })
      .then(function (id) { socket = new WebSocket(id, listeners, stop); return socket; },
            function (error) { stop(); throw error; });
  };

  WebSocket.prototype.addListener = function (listener) {
    var listeners = this.listeners;
    listeners.push(listener);
    var early = listeners.early.splice(0);
    early.forEach(function (message) { listener(message); });
    return function () {
      var at = listeners.indexOf(listener);
      if (at >= 0) listeners.splice(at, 1);
    };
  };

  // A string is sent as text; {type, data} names the kind: "Text", "Binary",
  // "Ping", "Pong" (data: bytes) or "Close" (data: {code, reason} or nothing).
  WebSocket.prototype.send = function (message) {
    var m;
    if (typeof message === 'string') m = { type: 'Text', data: message };
    else if (message && message.type === 'Text') m = { type: 'Text', data: String(message.data) };
    else if (message && message.type === 'Close') m = { type: 'Close', data: message.data || null };
    else if (message && typeof message.type === 'string') m = { type: message.type, data: bytesOf(message.data) };
    else m = { type: 'Binary', data: bytesOf(message) };
    return cmd('send', { id: this.id, message: m });
  };

  WebSocket.prototype.disconnect = function () {
    return this.send({ type: 'Close', data: { code: 1000, reason: 'Disconnected by client' } });
  };

  Object.defineProperty(api, 'websocket', {
    value: Object.freeze({ WebSocket: WebSocket, connect: WebSocket.connect }),
    enumerable: true
  });
})();
