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
    if (api.image && icon instanceof api.image.Image) return icon.rid;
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
  // --- webview ---
  (function () {
    function withLabel(label, args) { var a = Object.assign({}, args || {}); if (label !== null) a.label = label; return a; }
    var webviewMethods = {
      position: function () { return cmd('webview', 'webview_position', withLabel(this.label)).then(function (p) { return new PhysicalPosition(p); }); },
      size: function () { return cmd('webview', 'webview_size', withLabel(this.label)).then(function (s) { return new PhysicalSize(s); }); },
      toggleDevtools: function () { return cmd('webview', 'internal_toggle_devtools', withLabel(this.label)); }
    };
    function Webview(label) { this.label = label; this.windowLabel = label; }
    Object.assign(Webview.prototype, webviewMethods);
    // A window with its one web view: the methods of both.
    function WebviewWindow(label) { Window.call(this, label); this.windowLabel = label; }
    WebviewWindow.prototype = Object.create(Window.prototype);
    WebviewWindow.prototype.constructor = WebviewWindow;
    Object.assign(WebviewWindow.prototype, webviewMethods);
    // options: url (a web page, or a path of the application's own pages), title, width, height,
    // minWidth, minHeight, center, visible.
    WebviewWindow.new = function (label, options) {
      var o = Object.assign({}, options || {}, { label: label });
      return cmd('webview', 'create_webview_window', { options: o }).then(function (v) { return new WebviewWindow(v.label); });
    };
    var currentLabel = (window.__VEMLAR_METADATA__ || {}).window || null;
    define('webview', {
      Webview: Webview,
      WebviewWindow: WebviewWindow,
      getCurrentWebview: function () { return new Webview(currentLabel); },
      getCurrentWebviewWindow: function () { return new WebviewWindow(currentLabel); },
      getAllWebviews: function () {
        return cmd('webview', 'get_all_webviews').then(function (l) { return l.map(function (v) { return new Webview(v.label); }); });
      },
      getAllWebviewWindows: function () {
        return cmd('webview', 'get_all_webviews').then(function (l) { return l.map(function (v) { return new WebviewWindow(v.label); }); });
      }
    });
  })();

  // --- resources, image ---
  // Byte arrays travel as arrays of numbers.
  function byteArray(data) {
    if (data instanceof ArrayBuffer) data = new Uint8Array(data);
    return Array.prototype.slice.call(data);
  }
  function closeResource(rid) { return cmd('resources', 'close', { rid: rid }); }
  define('resources', { close: closeResource });
  function Image(rid) { this.rid = rid; }
  function image(rid) { return new Image(rid); }
  Image.new = function (rgba, width, height) { return cmd('image', 'new', { rgba: byteArray(rgba), width: width, height: height }).then(image); };
  Image.fromBytes = function (bytes) { return cmd('image', 'from_bytes', { bytes: byteArray(bytes) }).then(image); };
  Image.fromPath = function (path) { return cmd('image', 'from_path', { path: path }).then(image); };
  Image.prototype.rgba = function () { return cmd('image', 'rgba', { rid: this.rid }).then(function (a) { return new Uint8Array(a); }); };
  Image.prototype.size = function () { return cmd('image', 'size', { rid: this.rid }); };
  Image.prototype.close = function () { return closeResource(this.rid); };
  define('image', { Image: Image });

  // --- tray ---
  (function () {
    // An Image, a path, encoded image bytes or {rgba, width, height}.
    function iconArg(icon) {
      if (icon === null || icon === undefined) return null;
      if (icon instanceof Image) return icon.rid;
      if (typeof icon === 'string' || typeof icon === 'number') return icon;
      if (icon instanceof ArrayBuffer || ArrayBuffer.isView(icon) || Array.isArray(icon)) return byteArray(icon);
      return { rgba: byteArray(icon.rgba), width: icon.width, height: icon.height };
    }
    function menuArg(menu) {
      if (menu === null || menu === undefined) return null;
      return typeof menu === 'number' ? menu : [menu.rid, menu.kind || 'Menu'];
    }
    function TrayIcon(rid, id) { this.rid = rid; this.id = id; }
    TrayIcon.new = function (options) {
      var o = Object.assign({}, options || {});
      if ('icon' in o) o.icon = iconArg(o.icon);
      if ('menu' in o) o.menu = menuArg(o.menu);
      if ('menuOnLeftClick' in o && !('showMenuOnLeftClick' in o)) { o.showMenuOnLeftClick = o.menuOnLeftClick; delete o.menuOnLeftClick; }
      return cmd('tray', 'new', { options: o }).then(function (r) { return new TrayIcon(r[0], r[1]); });
    };
    TrayIcon.getById = function (id) {
      return cmd('tray', 'get_by_id', { id: id }).then(function (rid) { return rid === null ? null : new TrayIcon(rid, id); });
    };
    TrayIcon.removeById = function (id) { return cmd('tray', 'remove_by_id', { id: id }); };
    function setter(name, argument, convert) {
      return function (value) {
        var a = { rid: this.rid };
        a[argument] = convert ? convert(value) : (value === undefined ? null : value);
        return cmd('tray', name, a);
      };
    }
    TrayIcon.prototype.setIcon = setter('set_icon', 'icon', iconArg);
    TrayIcon.prototype.setMenu = setter('set_menu', 'menu', menuArg);
    TrayIcon.prototype.setTooltip = setter('set_tooltip', 'tooltip');
    TrayIcon.prototype.setTitle = setter('set_title', 'title');
    TrayIcon.prototype.setVisible = setter('set_visible', 'visible');
    TrayIcon.prototype.setTempDirPath = setter('set_temp_dir_path', 'path');
    TrayIcon.prototype.setIconAsTemplate = setter('set_icon_as_template', 'asTemplate');
    TrayIcon.prototype.setShowMenuOnLeftClick = setter('set_show_menu_on_left_click', 'onLeft');
    TrayIcon.prototype.close = function () { return closeResource(this.rid); };
    define('tray', { TrayIcon: TrayIcon });
  })();

  // --- path ---
  (function () {
    var BaseDirectory = {
      Audio: 'audio', Cache: 'cache', Config: 'config', Data: 'data', LocalData: 'localData', Document: 'document',
      Download: 'download', Picture: 'picture', Public: 'public', Video: 'video', Resource: 'resource', Temp: 'temp',
      AppConfig: 'appConfig', AppData: 'appData', AppLocalData: 'appLocalData', AppCache: 'appCache', AppLog: 'appLog',
      Desktop: 'desktop', Executable: 'executable', Font: 'font', Home: 'home', Runtime: 'runtime', Template: 'template'
    };
    function one(name) { return function (path) { return cmd('path', name, { path: path }); }; }
    var path = {
      BaseDirectory: Object.freeze(BaseDirectory),
      sep: '/',
      delimiter: ':',
      basename: one('basename'),
      dirname: one('dirname'),
      extname: one('extname'),
      isAbsolute: one('is_absolute'),
      normalize: one('normalize'),
      join: function () { return cmd('path', 'join', { paths: Array.prototype.slice.call(arguments) }); },
      resolve: function () { return cmd('path', 'resolve', { paths: Array.prototype.slice.call(arguments) }); },
      resolveDirectory: function (directory, path) {
        return cmd('path', 'resolve_directory', { directory: directory, path: path === undefined ? null : path });
      }
    };
    // appDataDir(), homeDir(), tempDir()...: each the base directory's folder.
    Object.keys(BaseDirectory).forEach(function (key) {
      var value = BaseDirectory[key];
      path[value + 'Dir'] = function () { return cmd('path', 'resolve_directory', { directory: value }); };
    });
    define('path', path);
  })();
})();
