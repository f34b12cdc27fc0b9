import { Menu, Moon, Sun } from "lucide-react";
import { useState } from "react";
import { Link, useLocation } from "react-router";
import { isEntryPath, useTheme } from "../lib/theme";
import { cn } from "../lib/utils";

export const NAV_ENTRIES = [
  { label: "项目", href: "/projects" },
  { label: "角色库", href: "/characters" },
  { label: "画风库", href: "/styles" },
  { label: "设置", href: "/settings" },
] as const;

// The project workspace lives under /projects, so 项目 stays current there.
export function isCurrentEntry(href: string, pathname: string): boolean {
  if (href === "/projects") return pathname.startsWith("/projects");
  return pathname === href;
}

function entryClass(current: boolean) {
  return current
    ? "bg-muted font-medium text-foreground"
    : "text-muted-foreground hover:bg-muted/60 hover:text-foreground";
}

export function Nav() {
  const { pathname } = useLocation();
  const { theme, toggle } = useTheme();
  const [menuOpen, setMenuOpen] = useState(false);
  if (isEntryPath(pathname)) return null;

  const dark = theme === "dark";
  return (
    <header className="sticky top-0 z-40 w-full border-b border-foreground/8 bg-background/70 backdrop-blur-xl">
      <div className="flex h-16 items-center justify-between px-6">
        <Link to="/" className="flex items-center gap-2.5">
          <span className="size-6 rounded-[0.45rem] bg-primary shadow-[inset_0_1px_0_rgb(255_255_255/0.35)]" />
          <span className="font-semibold">Nervalo</span>
        </Link>
        <nav className="flex items-center gap-3 text-sm">
          <div className="hidden items-center gap-1 sm:flex">
            {NAV_ENTRIES.map((entry) => {
              const current = isCurrentEntry(entry.href, pathname);
              return (
                <Link
                  key={entry.href}
                  to={entry.href}
                  aria-current={current ? "page" : undefined}
                  className={cn("rounded-full px-3.5 py-1.5 transition-colors", entryClass(current))}
                >
                  {entry.label}
                </Link>
              );
            })}
          </div>
          <button
            type="button"
            aria-label="菜单"
            aria-expanded={menuOpen}
            onClick={() => setMenuOpen((open) => !open)}
            className="flex size-9 cursor-pointer items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-muted hover:text-foreground sm:hidden"
          >
            <Menu className="size-5" />
          </button>
          <button
            type="button"
            aria-label={dark ? "切换到浅色模式" : "切换到深色模式"}
            title={dark ? "浅色模式" : "深色模式"}
            onClick={toggle}
            className="flex size-9 cursor-pointer items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-muted hover:text-foreground"
          >
            {dark ? <Sun className="size-[1.125rem]" /> : <Moon className="size-[1.125rem]" />}
          </button>
        </nav>
      </div>
      {menuOpen && (
        <div className="flex flex-col gap-1 border-t border-foreground/8 px-4 py-3 text-sm sm:hidden">
          {NAV_ENTRIES.map((entry) => {
            const current = isCurrentEntry(entry.href, pathname);
            return (
              <Link
                key={entry.href}
                to={entry.href}
                aria-current={current ? "page" : undefined}
                onClick={() => setMenuOpen(false)}
                className={cn("rounded-lg px-3 py-2.5 transition-colors", entryClass(current))}
              >
                {entry.label}
              </Link>
            );
          })}
        </div>
      )}
    </header>
  );
}
