(function () {
  'use strict';
  var api = window.__VEMLAR__;
  if (!api || api.process) return;
  Object.defineProperty(api, 'process', {
    value: Object.freeze({
      exit: function (code) { return api.invoke('plugin:process|exit', { code: code === undefined ? 0 : code }); },
      relaunch: function () { return api.invoke('plugin:process|restart', {}); }
    }),
    enumerable: true
  });
})();
