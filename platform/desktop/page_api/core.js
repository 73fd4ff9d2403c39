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

  // --- menu ---
  // Menus and their entries live natively; the page holds them by resource id.
  // An entry's action runs in the page that made it, with the entry's id.
  var menuActions = new Map();
  api.listen('menu://action', function (e) {
    var action = e.payload && menuActions.get(e.payload.handler);
    if (action) action(e.payload.id, e.payload);
  });
  var menuKinds = {};
  function MenuEntry(d) { this.rid = d.rid; this.id = d.id; }
  MenuEntry.prototype.close = function () { return invoke('plugin:resources|close', { rid: this.rid }); };
  function menuEntry(d) {
    if (!d) return null;
    var entry = Object.create((menuKinds[d.kind] || MenuEntry).prototype);
    MenuEntry.call(entry, d);
    return entry;
  }
  function iconArg(icon) {
    if (icon && typeof icon === 'object' && icon.rgba) {
      return { rgba: Array.from(icon.rgba instanceof ArrayBuffer ? new Uint8Array(icon.rgba) : icon.rgba),
               width: icon.width, height: icon.height };
    }
    return icon;
  }
  function menuSpec(kind, options) {
    options = options || {};
    var o = {};
    Object.keys(options).forEach(function (k) { if (k !== 'action' && k !== 'items' && k !== 'kind') o[k] = options[k]; });
    if (o.icon !== undefined) o.icon = iconArg(o.icon);
    if (options.items) o.items = options.items.map(menuEntryArg);
    var spec = { kind: kind, options: o };
    if (typeof options.action === 'function') {
      spec.handler = nextHandler++;
      menuActions.set(spec.handler, options.action);
    }
    return spec;
  }
  // An existing entry, or the options of a new one (its kind told by its options).
  function menuEntryArg(item) {
    if (item instanceof MenuEntry) return item.rid;
    var kind = item.kind || (item.items ? 'Submenu' : item.item !== undefined ? 'PredefinedMenuItem'
      : item.checked !== undefined ? 'CheckMenuItem' : item.icon !== undefined ? 'IconMenuItem' : 'MenuItem');
    return menuSpec(kind, item);
  }
  function entryList(items) { return (Array.isArray(items) ? items : [items]).map(menuEntryArg); }
  function onEntry(name, args) { return cmd('menu', name, Object.assign({ rid: this.rid }, args || {})); }
  function windowLabel(w) { return w === undefined || w === null ? undefined : typeof w === 'string' ? w : w.label; }
  var holderMethods = {
    append: function (items) { return onEntry.call(this, 'append', { items: entryList(items) }); },
    prepend: function (items) { return onEntry.call(this, 'prepend', { items: entryList(items) }); },
    insert: function (items, position) { return onEntry.call(this, 'insert', { items: entryList(items), position: position }); },
    remove: function (item) { return onEntry.call(this, 'remove', { item: item.rid }); },
    removeAt: function (position) { return onEntry.call(this, 'remove_at', { position: position }).then(menuEntry); },
    items: function () { return onEntry.call(this, 'items').then(function (l) { return l.map(menuEntry); }); },
    get: function (id) { return onEntry.call(this, 'get', { id: id }).then(menuEntry); },
    popup: function (at, window) {
      return onEntry.call(this, 'popup', { at: at ? { x: at.x, y: at.y } : null, label: windowLabel(window) });
    }
  };
  var textMethods = {
    text: function () { return onEntry.call(this, 'text'); },
    setText: function (text) { return onEntry.call(this, 'set_text', { text: text }); }
  };
  var stateMethods = {
    isEnabled: function () { return onEntry.call(this, 'is_enabled'); },
    setEnabled: function (enabled) { return onEntry.call(this, 'set_enabled', { enabled: enabled }); },
    setAccelerator: function (accelerator) {
      return onEntry.call(this, 'set_accelerator', { accelerator: accelerator === undefined ? null : accelerator });
    }
  };
  function menuKind(name, methodSets) {
    function Kind(d) { MenuEntry.call(this, d); }
    Object.defineProperty(Kind, 'name', { value: name });
    Kind.prototype = Object.create(MenuEntry.prototype);
    Kind.prototype.constructor = Kind;
    methodSets.forEach(function (methods) { Object.assign(Kind.prototype, methods); });
    Kind.new = function (options) { return cmd('menu', 'new', menuSpec(name, options)).then(menuEntry); };
    menuKinds[name] = Kind;
    return Kind;
  }
  var Menu = menuKind('Menu', [holderMethods, {
    setAsWindowMenu: function (window) { return onEntry.call(this, 'set_as_window_menu', { label: windowLabel(window) }).then(menuEntry); },
    setAsAppMenu: function () { return onEntry.call(this, 'set_as_app_menu').then(menuEntry); }
  }]);
  Menu.default = function () { return cmd('menu', 'create_default').then(menuEntry); };
  var Submenu = menuKind('Submenu', [holderMethods, textMethods, {
    isEnabled: stateMethods.isEnabled,
    setEnabled: stateMethods.setEnabled,
    setAsWindowsMenuForNSApp: function () { return onEntry.call(this, 'set_as_windows_menu_for_nsapp'); },
    setAsHelpMenuForNSApp: function () { return onEntry.call(this, 'set_as_help_menu_for_nsapp'); }
  }]);
  var MenuItem = menuKind('MenuItem', [textMethods, stateMethods]);
  var CheckMenuItem = menuKind('CheckMenuItem', [textMethods, stateMethods, {
    isChecked: function () { return onEntry.call(this, 'is_checked'); },
    setChecked: function (checked) { return onEntry.call(this, 'set_checked', { checked: checked }); }
  }]);
  var IconMenuItem = menuKind('IconMenuItem', [textMethods, stateMethods, {
    setIcon: function (icon) { return onEntry.call(this, 'set_icon', { icon: icon === undefined ? null : iconArg(icon) }); }
  }]);
  var PredefinedMenuItem = menuKind('PredefinedMenuItem', [textMethods, {
    isEnabled: stateMethods.isEnabled,
    setEnabled: stateMethods.setEnabled
  }]);
  define('menu', {
    Menu: Menu, Submenu: Submenu, MenuItem: MenuItem, CheckMenuItem: CheckMenuItem,
    IconMenuItem: IconMenuItem, PredefinedMenuItem: PredefinedMenuItem
  });
})();
