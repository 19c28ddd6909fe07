// The windows of this GNOME Shell session, over the session bus.
//
// Bus name dev.deskhand.Shell, object /dev/deskhand/Shell, interface dev.deskhand.Shell1.
// The session bus lets only processes of this user connect, so only the user's own programs
// reach it. Windows are named by Meta.Window.get_id(), the id Mutter's ScreenCast
// RecordWindow takes as "window-id". Geometry is in the shell's logical screen coordinates:
// "frame" is the window as the user sees it, "buffer" its client surface (shadows included).
'use strict';

const { Gio, GLib, Meta, Shell } = imports.gi;
const Main = imports.ui.main;

const IFACE = `<node>
<interface name="dev.deskhand.Shell1">
  <method name="ListWindows"><arg type="aa{sv}" direction="out" name="windows"/></method>
  <method name="Activate"><arg type="t" direction="in" name="id"/><arg type="b" direction="out" name="focused"/></method>
  <method name="MoveResize">
    <arg type="t" direction="in" name="id"/>
    <arg type="i" direction="in" name="x"/><arg type="i" direction="in" name="y"/>
    <arg type="i" direction="in" name="width"/><arg type="i" direction="in" name="height"/>
  </method>
  <method name="Move">
    <arg type="t" direction="in" name="id"/>
    <arg type="i" direction="in" name="x"/><arg type="i" direction="in" name="y"/>
  </method>
  <method name="Minimize"><arg type="t" direction="in" name="id"/></method>
  <method name="Unminimize"><arg type="t" direction="in" name="id"/></method>
  <method name="Maximize"><arg type="t" direction="in" name="id"/></method>
  <method name="Unmaximize"><arg type="t" direction="in" name="id"/></method>
  <method name="Close"><arg type="t" direction="in" name="id"/></method>
  <property name="StartupComplete" type="b" access="read"/>
  <property name="Version" type="u" access="read"/>
  <property name="Monitors" type="a(iiii)" access="read"/>
  <signal name="WindowOpened"><arg type="t" name="id"/></signal>
  <signal name="WindowClosed"><arg type="t" name="id"/></signal>
  <signal name="TitleChanged"><arg type="t" name="id"/><arg type="s" name="title"/></signal>
  <signal name="GeometryChanged">
    <arg type="t" name="id"/>
    <arg type="i" name="x"/><arg type="i" name="y"/><arg type="i" name="width"/><arg type="i" name="height"/>
  </signal>
  <signal name="MinimizedChanged"><arg type="t" name="id"/><arg type="b" name="minimized"/></signal>
  <signal name="FocusChanged"><arg type="t" name="id"/></signal>
  <signal name="Restacked"/>
</interface>
</node>`;

const ERROR_NO_WINDOW = 'dev.deskhand.Shell1.Error.NoSuchWindow';

function typeName(type) {
    for (const [name, value] of Object.entries(Meta.WindowType)) {
        if (value === type)
            return name.toLowerCase();
    }
    return 'unknown';
}

function rect(r) {
    return new GLib.Variant('(iiii)', [r.x, r.y, r.width, r.height]);
}

function describe(win, focus) {
    // A window without a desktop file gets an application of its own ("window:N"): no name
    // of an installed application.
    let app = Shell.WindowTracker.get_default().get_window_app(win);
    if (app?.is_window_backed())
        app = null;
    const transient = win.get_transient_for();
    const workspace = win.get_workspace();
    return {
        id: new GLib.Variant('t', win.get_id()),
        pid: new GLib.Variant('i', win.get_pid()),
        title: new GLib.Variant('s', win.get_title() ?? ''),
        wmClass: new GLib.Variant('s', win.get_wm_class() ?? ''),
        appId: new GLib.Variant('s', app?.get_id() ?? ''),
        appName: new GLib.Variant('s', app?.get_name() ?? ''),
        desktopFile: new GLib.Variant('s', app?.get_app_info()?.get_filename() ?? ''),
        type: new GLib.Variant('s', typeName(win.get_window_type())),
        frame: rect(win.get_frame_rect()),
        buffer: rect(win.get_buffer_rect()),
        minimized: new GLib.Variant('b', win.minimized),
        onScreen: new GLib.Variant('b', !win.minimized && (win.is_on_all_workspaces() ||
            win.get_workspace() === global.workspace_manager.get_active_workspace())),
        maximized: new GLib.Variant('b', win.get_maximized() === Meta.MaximizeFlags.BOTH),
        fullscreen: new GLib.Variant('b', win.fullscreen),
        above: new GLib.Variant('b', win.is_above()),
        focused: new GLib.Variant('b', win === focus),
        transientFor: new GLib.Variant('t', transient ? transient.get_id() : 0),
        workspace: new GLib.Variant('i', workspace ? workspace.index() : -1),
        skipTaskbar: new GLib.Variant('b', win.skip_taskbar),
        wayland: new GLib.Variant('b', win.get_client_type() === Meta.WindowClientType.WAYLAND),
    };
}

class DeskhandShell {
    enable() {
        this._impl = Gio.DBusExportedObject.wrapJSObject(IFACE, this);
        this._impl.export(Gio.DBus.session, '/dev/deskhand/Shell');
        this._windowSignals = new Map();
        this._displaySignals = [
            global.display.connect('window-created', (_display, win) => {
                this._watch(win);
                this._emit('WindowOpened', '(t)', [win.get_id()]);
            }),
            global.display.connect('notify::focus-window', () => {
                const focus = global.display.focus_window;
                this._emit('FocusChanged', '(t)', [focus ? focus.get_id() : 0]);
            }),
            global.display.connect('restacked', () => this._emit('Restacked', null, null)),
        ];
        for (const actor of global.get_window_actors())
            this._watch(actor.meta_window);

        this._startupSignal = 0;
        if (Main.layoutManager._startingUp) {
            // The shell opens the overview as its start-up animation; it would take the
            // keyboard from the session's windows, so it is closed once start-up is over.
            this._startupSignal = Main.layoutManager.connect('startup-complete', () => {
                Main.overview.hide();
                this._impl.emit_property_changed('StartupComplete', new GLib.Variant('b', this.StartupComplete));
            });
        }
        this._overviewSignal = Main.overview.connect('hidden', () =>
            this._impl.emit_property_changed('StartupComplete', new GLib.Variant('b', this.StartupComplete)));
        this._nameId = Gio.bus_own_name_on_connection(Gio.DBus.session, 'dev.deskhand.Shell',
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        Gio.bus_unown_name(this._nameId);
        for (const id of this._displaySignals)
            global.display.disconnect(id);
        for (const [win, ids] of this._windowSignals) {
            for (const id of ids)
                win.disconnect(id);
        }
        this._windowSignals.clear();
        if (this._startupSignal)
            Main.layoutManager.disconnect(this._startupSignal);
        Main.overview.disconnect(this._overviewSignal);
        this._impl.unexport();
        this._impl = null;
    }

    _emit(name, signature, values) {
        this._impl?.emit_signal(name, signature ? new GLib.Variant(signature, values) : null);
    }

    _watch(win) {
        if (this._windowSignals.has(win))
            return;
        const id = win.get_id();
        const geometry = () => {
            const r = win.get_frame_rect();
            this._emit('GeometryChanged', '(tiiii)', [id, r.x, r.y, r.width, r.height]);
        };
        this._windowSignals.set(win, [
            win.connect('notify::title', () => this._emit('TitleChanged', '(ts)', [id, win.get_title() ?? ''])),
            win.connect('position-changed', geometry),
            win.connect('size-changed', geometry),
            win.connect('notify::minimized', () => this._emit('MinimizedChanged', '(tb)', [id, win.minimized])),
            win.connect('unmanaged', () => {
                this._windowSignals.delete(win);
                this._emit('WindowClosed', '(t)', [id]);
            }),
        ]);
    }

    // Front to back.
    _windows() {
        const wins = global.get_window_actors().map(actor => actor.meta_window);
        return global.display.sort_windows_by_stacking(wins).reverse();
    }

    _find(invocation, id) {
        const win = global.display.list_all_windows().find(w => w.get_id() === id);
        if (!win)
            invocation.return_dbus_error(ERROR_NO_WINDOW, `No window ${id}`);
        return win;
    }

    get StartupComplete() {
        return !Main.layoutManager._startingUp && !Main.overview.visible;
    }

    get Version() {
        return 1;
    }

    get Monitors() {
        return new GLib.Variant('a(iiii)',
            Main.layoutManager.monitors.map(m => [m.x, m.y, m.width, m.height]));
    }

    ListWindowsAsync(_params, invocation) {
        const focus = global.display.focus_window;
        const list = this._windows().map(win => describe(win, focus));
        invocation.return_value(new GLib.Variant('(aa{sv})', [list]));
    }

    ActivateAsync([id], invocation) {
        const win = this._find(invocation, id);
        if (!win)
            return;
        if (win.minimized)
            win.unminimize();
        Main.activateWindow(win, global.get_current_time());
        invocation.return_value(new GLib.Variant('(b)', [global.display.focus_window === win]));
    }

    MoveResizeAsync([id, x, y, width, height], invocation) {
        const win = this._find(invocation, id);
        if (!win)
            return;
        if (win.get_maximized())
            win.unmaximize(Meta.MaximizeFlags.BOTH);
        win.move_resize_frame(true, x, y, width, height);
        invocation.return_value(null);
    }

    MoveAsync([id, x, y], invocation) {
        const win = this._find(invocation, id);
        if (!win)
            return;
        if (win.get_maximized())
            win.unmaximize(Meta.MaximizeFlags.BOTH);
        win.move_frame(true, x, y);
        invocation.return_value(null);
    }

    MinimizeAsync([id], invocation) {
        this._act(invocation, id, win => win.minimize());
    }

    UnminimizeAsync([id], invocation) {
        this._act(invocation, id, win => win.unminimize());
    }

    MaximizeAsync([id], invocation) {
        this._act(invocation, id, win => win.maximize(Meta.MaximizeFlags.BOTH));
    }

    UnmaximizeAsync([id], invocation) {
        this._act(invocation, id, win => win.unmaximize(Meta.MaximizeFlags.BOTH));
    }

    CloseAsync([id], invocation) {
        this._act(invocation, id, win => win.delete(global.get_current_time()));
    }

    _act(invocation, id, action) {
        const win = this._find(invocation, id);
        if (!win)
            return;
        action(win);
        invocation.return_value(null);
    }
}

function init() {
    return new DeskhandShell();
}
