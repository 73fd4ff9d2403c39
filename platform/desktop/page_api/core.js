(function () {
  'use strict';
  var api = window.__VEMLAR__;
  if (!api || api.window) return;
  var invoke = api.invoke;
  function cmd(area, name, args) { return invoke('plugin:' + area + '|' + name, args || {}); }
  function define(name, value) {
    Object.defineProperty(api, name, { value: Object.freeze(value), enumerable: true });
  }
  var nextHandler = 1;

  // --- event ---
  function listen(event, handler, options) {
    var id = nextHandler++;
    var stop = api.listen(event, handler);
    var target = options && options.target;
    return cmd('event', 'listen', { event: event, target: target === undefined ? null : target, handler: id })
      .then(function () {
        return function unlisten() {
          stop();
          return cmd('event', 'unlisten', { event: event, eventId: id });
        };
      }, function (error) { stop(); throw error; });
  }
  function once(event, handler, options) {
    var unlisten = null;
    var fired = false;
    return listen(event, function (e) {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten();
      handler(e);
    }, options).then(function (stop) { unlisten = stop; if (fired) stop(); return stop; });
  }
  function emit(event, payload) { return cmd('event', 'emit', { event: event, payload: payload === undefined ? null : payload }); }
  function emitTo(target, event, payload) {
    return cmd('event', 'emit_to', { target: target, event: event, payload: payload === undefined ? null : payload });
  }
  define('event', { listen: listen, once: once, emit: emit, emitTo: emitTo });

  // --- app ---
  define('app', {
    getName: function () { return cmd('app', 'name'); },
    getVersion: function () { return cmd('app', 'version'); },
    getIdentifier: function () { return cmd('app', 'identifier'); },
    getBundleType: function () { return cmd('app', 'bundle_type'); },
    getFrameworkVersion: function () { return cmd('app', 'vemlar_desktop_version'); },
    onEvent: function (event, handler) {
      var id = nextHandler++;
      var stop = api.listen(event, handler);
      return cmd('app', 'register_listener', { event: event, handler: id }).then(function () {
        return function () { stop(); return cmd('app', 'remove_listener', { event: event, handler: id }); };
      });
    }
  });

  // --- window ---
  function PhysicalSize(s) { this.width = s.width; this.height = s.height; }
  PhysicalSize.prototype.toLogical = function (scale) { return { width: this.width / scale, height: this.height / scale }; };
  function PhysicalPosition(p) { this.x = p.x; this.y = p.y; }
  PhysicalPosition.prototype.toLogical = function (scale) { return { x: this.x / scale, y: this.y / scale }; };
  function monitor(m) {
    if (!m) return null;
    return { name: m.name, position: new PhysicalPosition(m.position), size: new PhysicalSize(m.size),
             workArea: { position: new PhysicalPosition(m.workArea.position), size: new PhysicalSize(m.workArea.size) },
             scaleFactor: m.scaleFactor };
  }
  function Window(label) { this.label = label; }
  function windowCall(name, wrap) {
    return function (args) {
      var a = Object.assign({}, args || {});
      if (this.label !== null) a.label = this.label;
      return cmd('window', name, a).then(wrap || function (v) { return v; });
    };
  }
  var sizeOf = function (s) { return new PhysicalSize(s); };
  var positionOf = function (p) { return new PhysicalPosition(p); };
  [['title'], ['scaleFactor', 'scale_factor'], ['innerPosition', 'inner_position', positionOf],
   ['outerPosition', 'outer_position', positionOf], ['innerSize', 'inner_size', sizeOf],
   ['outerSize', 'outer_size', sizeOf], ['isAlwaysOnTop', 'is_always_on_top'], ['isClosable', 'is_closable'],
   ['isDecorated', 'is_decorated'], ['isEnabled', 'is_enabled'], ['isFocused', 'is_focused'],
   ['isFullscreen', 'is_fullscreen'], ['isMaximizable', 'is_maximizable'], ['isMaximized', 'is_maximized'],
   ['isMinimizable', 'is_minimizable'], ['isMinimized', 'is_minimized'], ['isResizable', 'is_resizable'],
   ['isVisible', 'is_visible'], ['theme'], ['toggleMaximize', 'internal_toggle_maximize']
  ].forEach(function (m) { Window.prototype[m[0]] = windowCall(m[1] || m[0], m[2]); });
  Window.prototype.setCursorIcon = function (icon) {
    var a = { value: icon };
    if (this.label !== null) a.label = this.label;
    return cmd('window', 'set_cursor_icon', a);
  };
  Window.prototype.listen = function (event, handler) { return listen(event, handler, { target: { kind: 'Window', label: this.label } }); };
  Window.prototype.emit = function (event, payload) { return emit(event, payload); };
  Window.prototype.emitTo = function (target, event, payload) { return emitTo(target, event, payload); };
  var metadata = window.__VEMLAR_METADATA__ || {};
  var current = new Window(metadata.window ? metadata.window : null);
  define('window', {
    Window: Window,
    PhysicalSize: PhysicalSize,
    PhysicalPosition: PhysicalPosition,
    getCurrentWindow: function () { return current; },
    getAllWindows: function () {
      return cmd('window', 'get_all_windows').then(function (labels) { return labels.map(function (l) { return new Window(l); }); });
    },
    currentMonitor: function () { return cmd('window', 'current_monitor').then(monitor); },
    primaryMonitor: function () { return cmd('window', 'primary_monitor').then(monitor); },
    monitorFromPoint: function (x, y) { return cmd('window', 'monitor_from_point', { x: x, y: y }).then(monitor); },
    availableMonitors: function () { return cmd('window', 'available_monitors').then(function (l) { return l.map(monitor); }); },
    cursorPosition: function () { return cmd('window', 'cursor_position').then(positionOf); }
  });
})();
