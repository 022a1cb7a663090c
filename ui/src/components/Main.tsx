// The main screen: top bar, band, scrolling content and, below them, the place of the backup bar.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { resumePendingJob } from "../backup-run";
import { useLang, type T } from "../lang";
import { albumTitle } from "../logic/misc";
import { displayText } from "../logic/misc";
import { displayName, initials, memberColour, recentColour } from "../logic/people";
import { dragRegionDown } from "../platform";
import {
  dismissPendingJob, goHome, loadMore, openKeyDialog, pickRecentSearch, pickRecentUser, refreshView, setSearchInput,
  setSearchMode, setSelection, startSignOut, submitSearch, toggleSelected, useAppState, type State,
} from "../state";
import { BackupBar } from "./BackupBar";
import type { BarInput } from "../logic/backup";
import { LanguageMenu, Mark, Spinner, WindowButtons, useMenu } from "./common";
import { ErrorNote } from "./ErrorNote";
import { keyMenuItem } from "../logic/ownkey";
import { KeyDialog } from "./OwnKey";
import { ScheduleChoice } from "./Schedule";
import { startCheck } from "./CheckNote";
import { JustifiedGrid, LoadingGrid, type GridItem } from "./Grid";
import { IconBack, IconDownload, IconLogout, IconRefresh, IconSearch } from "./icons";

export function MainScreen() {
  const s = useAppState();
  return (
    <div class="main-screen">
      <TopBar s={s} />
      <Band s={s} />
      <Content s={s} />
      <Bar s={s} />
      <KeyDialog />
    </div>
  );
}

/** The backup bar, shown while the current list is loaded and not empty. */
function Bar({ s }: { s: State }) {
  const { t } = useLang();
  const view = s.view;
  const search = view.kind === "search";
  const list = search ? s.results : s.albums;
  const ownerName = view.kind === "user" ? view.username : view.kind === "search" ? t("search.searchLabel", { query: view.query }) : null;
  const input = useMemo<BarInput>(
    () => ({
      search,
      albums: s.albums ?? [],
      results: s.results ?? [],
      selection: s.selection,
      ownerName,
      ownerNsid: view.kind === "user" ? view.nsid : null,
    }),
    [search, s.albums, s.results, s.selection, ownerName, view],
  );
  if (!list || list.length === 0) return null;
  // A new key for every view and reload: the bar's state goes with the list it was shown for.
  return <BackupBar key={`${viewKeyOf(s)}#${s.refresh}`} input={input} />;
}

function viewKeyOf(s: State): string {
  return s.view.kind === "search" ? `search:${s.view.query}` : s.view.kind === "user" ? `user:${s.view.nsid}` : "self";
}

function TopBar({ s }: { s: State }) {
  const { t } = useLang();
  const name = displayName(s.session?.fullname, s.session?.username);
  return (
    <header class="topbar" onMouseDown={dragRegionDown}>
      {s.view.kind !== "self" && (
        <button type="button" class="icon-btn" title={t("topbar.back")} aria-label={t("topbar.back")} onClick={goHome}>
          <IconBack size={18} />
        </button>
      )}
      <button type="button" class="brand" onClick={goHome}>
        <Mark size={26} />
        <span>Tessary</span>
      </button>
      <SearchField s={s} />
      <AccountMenu s={s} name={name} />
      <LanguageMenu />
      <button type="button" class="icon-btn" title={t("topbar.logout")} aria-label={t("topbar.logout")} onClick={startSignOut}>
        <IconLogout size={17} />
      </button>
      <WindowButtons topBar />
    </header>
  );
}

/** The signed-in person, and what can be done about the Flickr key the build talks through. */
function AccountMenu({ s, name }: { s: State; name: string }) {
  const { t } = useLang();
  const m = useMenu();
  const item = keyMenuItem(s.ownKey);
  const label = t("ownKey.account");
  // The button is named by the name it shows; the menu says it is the account's.
  return (
    <div class="menu-anchor topbar-account" ref={m.anchor} data-no-drag>
      <button type="button" class="topbar-user" title={`${name} · ${label}`} aria-haspopup="menu" ref={m.button}
        aria-expanded={m.open} disabled={!item} onClick={m.toggle} onKeyDown={m.onButtonKeyDown}>
        <Avatar url={s.avatar} name={name} />
        <span class="topbar-name">{name}</span>
      </button>
      {m.open && item && (
        <div class="menu account-menu" role="menu" aria-label={label} ref={m.menu} onKeyDown={m.onMenuKeyDown}>
          <div class="menu-title" aria-hidden="true">{label}</div>
          <button type="button" role="menuitem" class="menu-item" tabIndex={-1} onClick={() => { m.close(false); openKeyDialog(true); }}>
            <span class="menu-item-label">{item === "change" ? t("ownKey.change") : t("ownKey.useOwn")}</span>
          </button>
          <button type="button" role="menuitem" class="menu-item check-backup" tabIndex={-1} onClick={() => { m.close(false); void startCheck(false); }}>
            <span class="menu-item-label">{t("check.menu")}</span>
          </button>
          <ScheduleChoice />
        </div>
      )}
    </div>
  );
}

/** The user's buddy icon, or their initials when there is none or it cannot be loaded. */
function Avatar({ url, name }: { url: string | null; name: string }) {
  const [failed, setFailed] = useState<string | null>(null);
  return (
    <span class="avatar">
      {url && failed !== url ? (
        <img src={url} alt="" onError={() => setFailed(url)} />
      ) : (
        <span class="avatar-initials">{initials(name)}</span>
      )}
    </span>
  );
}

function SearchField({ s }: { s: State }) {
  const { t } = useLang();
  const [focused, setFocused] = useState(false);
  const [escaped, setEscaped] = useState(false);
  const blurTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(blurTimer.current), []);

  const people = s.searchMode === "people";
  const recentUsers = s.recentUsers;
  const recentSearches = s.recentSearches;
  const recentCount = people ? recentUsers.length : recentSearches.length;
  const menuOpen = focused && !escaped && s.searchInput.trim() === "" && recentCount > 0;
  const title = t("search.searchTitle");

  return (
    <form class="search" role="search" data-no-drag
      onSubmit={(e) => { e.preventDefault(); setEscaped(true); submitSearch(); }}>
      <div class="segmented" role="group">
        <button type="button" class={people ? "" : "on"} aria-pressed={!people} onClick={() => setSearchMode("photos")}>
          {t("search.photos")}
        </button>
        <button type="button" class={people ? "on" : ""} aria-pressed={people} onClick={() => setSearchMode("people")}>
          {t("search.people")}
        </button>
      </div>
      <input class="search-input" type="text" spellcheck={false} autocomplete="off" value={s.searchInput}
        aria-label={people ? t("search.placeholderPeople") : t("search.placeholderPhotos")}
        placeholder={people ? t("search.placeholderPeople") : t("search.placeholderPhotos")}
        onInput={(e) => { setEscaped(false); setSearchInput((e.currentTarget as HTMLInputElement).value); }}
        onFocus={() => { window.clearTimeout(blurTimer.current); setFocused(true); setEscaped(false); }}
        onBlur={() => { blurTimer.current = window.setTimeout(() => setFocused(false), 140); }}
        onKeyDown={(e) => { if (e.key === "Escape") setEscaped(true); }} />
      <button type="submit" class="search-submit" title={title} aria-label={title} disabled={s.lookingUp}>
        {s.lookingUp ? <Spinner size={14} light /> : <IconSearch size={15} stroke-width={2.4} />}
      </button>
      {menuOpen && (
        <div class="menu recent-menu" role="menu" aria-label={people ? t("search.recentPeople") : t("search.recentSearches")}>
          <div class="menu-title">{people ? t("search.recentPeople") : t("search.recentSearches")}</div>
          {people
            ? recentUsers.map((u, i) => (
                <button type="button" role="menuitem" class="menu-item recent-person" key={u.nsid}
                  onMouseDown={(e) => e.preventDefault()} onClick={() => { setFocused(false); pickRecentUser(u); }}>
                  <span class="recent-avatar" style={{ background: recentColour(i) }}>
                    {initials(displayName(u.realname, u.username))}
                  </span>
                  <span class="recent-label">{displayName(u.realname, u.username)}</span>
                  <span class="recent-handle">@{u.username}</span>
                </button>
              ))
            : recentSearches.map((q) => (
                <button type="button" role="menuitem" class="menu-item recent-search" key={q}
                  onMouseDown={(e) => e.preventDefault()} onClick={() => { setFocused(false); pickRecentSearch(q); }}>
                  <IconSearch size={14} class="recent-icon" />
                  <span class="recent-label">{q}</span>
                </button>
              ))}
        </div>
      )}
    </form>
  );
}

function Band({ s }: { s: State }) {
  const { t } = useLang();
  const view = s.view;
  const loaded = s.albums !== null;
  return (
    <section class="band">
      {s.lookupError !== null && <ErrorNote class="band-error" error={s.lookupError} frame={(text) => t("topbar.lookupFailed", { text })} />}
      {view.kind === "self" && (
        <div class="band-head">
          <div class="band-titles">
            <h1 class="serif band-title self focus-target" tabIndex={-1} data-screen-heading data-focus-home="0">{t("band.selfTitle")}</h1>
            <p class="band-sub mono">{t("band.photosets", { n: loaded ? s.albums!.length : "—" })}</p>
          </div>
          <RefreshButton label={t("band.refreshPhotosets")} disabled={!loaded && s.loadError === null} />
        </div>
      )}
      {view.kind === "user" && (
        <div class="band-head">
          <span class="member-avatar" style={{ background: memberColour(view.nsid) }} aria-hidden="true">
            {initials(displayName(view.realname, view.username))}
          </span>
          <div class="band-titles">
            <h1 class="serif band-title focus-target" tabIndex={-1} data-screen-heading data-focus-home="0">{displayText(displayName(view.realname, view.username))}</h1>
            <p class="band-handle mono">@{view.username}</p>
          </div>
          <RefreshButton label={t("band.refreshAlbums")} disabled={!loaded && s.loadError === null} />
        </div>
      )}
      {view.kind === "search" && (
        <div class="band-head">
          <div class="band-titles">
            <h1 class="serif band-title focus-target" tabIndex={-1} data-screen-heading data-focus-home="0">“{displayText(view.query)}”</h1>
          </div>
          <div class="legend">
            <span><span class="dot usable" />{t("band.usable")}</span>
            <span><span class="dot reserved" />{t("band.allRights")}</span>
          </div>
        </div>
      )}
      {view.kind === "self" && s.pendingJob && <ResumeOffer s={s} />}
    </section>
  );
}

function RefreshButton({ label, disabled }: { label: string; disabled: boolean }) {
  return (
    <button type="button" class="icon-btn band-refresh" title={label} aria-label={label} disabled={disabled} onClick={refreshView}>
      <IconRefresh size={17} />
    </button>
  );
}

function ResumeOffer({ s }: { s: State }) {
  const { t } = useLang();
  const job = s.pendingJob!;
  const photos = job.photos ?? [];
  const what = photos.length > 0 ? t("resume.subPhotos", { n: photos.length }) : t("resume.subPhotosets", { n: job.albums.length });
  return (
    <div class="resume-card" role="region" aria-label={t("resume.title")}>
      <span class="resume-icon"><IconDownload size={18} /></span>
      <div class="resume-text">
        <div class="resume-title">{t("resume.title")}</div>
        <div class="resume-sub">
          {what} → <span class="mono" title={job.dest_dir}>{job.dest_dir}</span>
        </div>
      </div>
      <div class="resume-actions">
        <button type="button" class="btn-secondary" onClick={dismissPendingJob}>{t("resume.dismiss")}</button>
        <button type="button" class="btn-primary" onClick={resumePendingJob}>{t("resume.resume")}</button>
      </div>
    </div>
  );
}

function gridItems(search: boolean, results: State["results"], albums: State["albums"], t: T): GridItem[] | null {
  if (search) {
    return results?.map((p) => ({
      kind: "photo" as const, id: p.id, picture: p.thumb_url, title: displayText(p.title), license: p.license, licenseId: p.license_id,
      usable: p.usable,
    })) ?? null;
  }
  return albums?.map((a) => ({
    kind: "album" as const, id: a.id, picture: a.cover_url, title: albumTitle(a, t), count: a.photos, videos: a.videos,
    virtual: a.is_virtual,
  })) ?? null;
}

function Content({ s }: { s: State }) {
  const { t } = useLang();
  // The same items while the list stays the same: a new array would lay out every tile of the grid
  // again on each change of the selection (thousands of albums take a noticeable while).
  const search = s.view.kind === "search";
  const { lang } = useLang();
  const items = useMemo(() => gridItems(search, s.results, s.albums, t), [search, s.results, s.albums, lang]);
  const view = s.view;
  let loadingMessage = "";
  if (view.kind === "search") loadingMessage = t("band.searching");
  else {
    const name = view.kind === "user" ? displayName(view.realname, view.username)
      : displayName(s.session?.fullname, s.session?.username);
    loadingMessage = t("band.loadingUser", { name: name || t("band.thisUser") });
  }
  const shown = items ?? [];
  // Another view, or the same one loaded again, starts at the top.
  const scroller = useRef<HTMLElement>(null);
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [s.view, s.refresh]);
  return (
    <main class="content" ref={scroller}>
      {s.loadError !== null && <ErrorNote class="load-error" error={s.loadError} frame={(text) => t("band.loadFailed", { text })} />}
      {items === null && s.loadError === null ? (
        <LoadingGrid message={loadingMessage} />
      ) : shown.length > 0 ? (
        <JustifiedGrid items={shown} selection={s.selection} onToggle={toggleSelected} onSelect={setSelection}
          label={view.kind === "search" ? t("gallery.photosLabel") : t("gallery.albumsLabel")} />
      ) : (
        <p class="empty-hint">{view.kind === "search" ? t("gallery.emptyPhotos") : t("gallery.emptyPhotosets")}</p>
      )}
      {view.kind === "search" && shown.length > 0 && s.paging && (
        <div class="more">
          <span class="more-count mono">
            {s.paging.total > 0 ? t("gallery.showingOf", { n: shown.length, total: s.paging.total }) : t("gallery.showing", { n: shown.length })}
          </span>
          {s.paging.page < s.paging.pages && (
            <button type="button" class="btn-secondary" disabled={s.loadingMore} onClick={loadMore}>
              {s.loadingMore ? t("gallery.loading") : t("gallery.loadMore")}
            </button>
          )}
        </div>
      )}
    </main>
  );
}
