(function () {
  'use strict';
  var api = window.__VEMLAR__;
  if (!api || api.updater) return;

  // A channel: the command streams its messages to this page as the event
  // "vemlar://channel/{id}". A download that succeeded has sent Finished, and
  // the call settles only once the page has seen it.
  function withChannel(onEvent, call) {
    var id = 0;
    while (id === 0) id = window.crypto.getRandomValues(new Uint32Array(1))[0];
    var finished;
    var ended = new Promise(function (resolve) { finished = resolve; });
    var stop = api.listen('vemlar://channel/' + id, function (e) {
      if (typeof onEvent === 'function') {
        try { onEvent(e.payload); } catch (error) { console.error(error); }
      }
      if (e.payload && e.payload.event === 'Finished') { stop(); finished(); }
    });
    return call(id).then(function (value) {
      return ended.then(function () { return value; });
    }, function (error) { stop(); throw error; });
  }

  function Update(metadata) {
    this.rid = metadata.rid;
    this.available = true;
    this.version = metadata.version;
    this.currentVersion = metadata.currentVersion;
  }
  Update.prototype.download = function (onEvent) {
    var rid = this.rid;
    return withChannel(onEvent, function (channel) {
      return api.invoke('plugin:updater|download', { rid: rid, onEvent: channel });
    });
  };
  Update.prototype.install = function () {
    return api.invoke('plugin:updater|install', { rid: this.rid });
  };
  Update.prototype.downloadAndInstall = function (onEvent) {
    var rid = this.rid;
    return withChannel(onEvent, function (channel) {
      return api.invoke('plugin:updater|download_and_install', { rid: rid, onEvent: channel });
    });
  };
  Update.prototype.close = function () {
    return api.invoke('plugin:resources|close', { rid: this.rid });
  };

  function check() {
    return api.invoke('plugin:updater|check', {}).then(function (metadata) {
      return metadata ? new Update(metadata) : null;
    });
  }
  Object.defineProperty(api, 'updater', {
    value: Object.freeze({ check: check, Update: Update }), enumerable: true
  });
})();
