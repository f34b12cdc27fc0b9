import { Suspense } from "react";
import { Outlet, useLocation } from "react-router";
import { PageErrorBoundary } from "./components/error-boundary";
import { FeedbackProvider } from "./components/feedback-provider";
import { Nav } from "./components/nav";
import { RouteLoader } from "./components/page-loader";
import { UpdateChecker } from "./components/update-checker";
import { ErrorPage } from "./pages/status-pages";
import { EntryDarkMode, ThemeProvider } from "./lib/theme";

export function RootLayout() {
  const { pathname } = useLocation();
  return (
    <ThemeProvider>
      <FeedbackProvider>
        <EntryDarkMode />
        <Nav />
        <main className="flex flex-1 flex-col">
          <PageErrorBoundary resetKey={pathname} fallback={(error, retry) => <ErrorPage error={error} retry={retry} />}>
            <Suspense fallback={<RouteLoader />}>
              <Outlet />
            </Suspense>
          </PageErrorBoundary>
        </main>
        <UpdateChecker />
      </FeedbackProvider>
    </ThemeProvider>
  );
}
