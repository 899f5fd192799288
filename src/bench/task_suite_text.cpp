/*
 * Holds the built-in task suite as one JSON text compiled into the program, so the bench commands
 * have tasks without any file on disk. load_task_suite parses this text when no --suite flag is
 * given, and the listing and the selection then read the "tasks" array of the result. The compiler
 * sees only a string: a missing comma or quote in the JSON still builds and shows up as a parse
 * error when the suite is loaded. The order of the entries matters, since both the listing and a
 * run follow it.
 */
#include "bench/task_suite.h"

namespace quorvane {

// Entries added here must meet the checks of select_suite_tasks: a unique "id" of 1 to 128
// letters, digits, hyphens or underscores, and a prompt that is not blank. One bad entry makes the
// selection fail for the whole suite. "split" decides whether a task runs by default: changing
// "dev" to "heldout" takes it out of plain runs. "category" is only displayed by the listing, and
// "check" is read by neither the listing nor the selection. A prompt over 80 bytes is shortened
// only in the listing: the 92 bytes of the snake prompt end there at "score and game-…".
std::string_view builtin_task_suite_text() {
  // The raw literal lets the JSON quotes stand without escapes, and a backslash would reach the
  // JSON parser unchanged. The "suite" delimiter is needed because prompts may contain
  // parentheses, as in "(full, mark, mono)"; the literal ends only at a closing parenthesis
  // followed by the delimiter and a quote, a sequence the JSON must therefore not contain. The
  // text starts directly with the opening brace and ends with a line break, which JSON permits as
  // trailing whitespace. Being constexpr, the view has its length worked out at compile time.
  static constexpr std::string_view text = R"suite({
  "suite": "quorvane-representative-100",
  "version": 1,
  "note": "Representative tasks. Completion is judged independently by each task's check on the delivered result, never by the harness marking a goal done.",
  "tasks": [
    {
      "id": "snake",
      "category": "game",
      "prompt": "Build a browser Snake game with keyboard controls, growing tail, score and game-over screen.",
      "check": "Play it: the snake grows on food, dies on walls and itself, and the score counts.",
      "split": "dev"
    },
    {
      "id": "tetris",
      "category": "game",
      "prompt": "Build a playable Tetris clone with the seven pieces, rotation, line clears and rising speed.",
      "check": "Clear lines by hand; all seven pieces rotate and speed rises with level.",
      "split": "dev"
    },
    {
      "id": "breakout",
      "category": "game",
      "prompt": "Build a Breakout game with paddle, ball physics, brick rows and three lives.",
      "check": "Bricks break on contact, the ball bounces off the paddle, lives run out.",
      "split": "dev"
    },
    {
      "id": "platformer",
      "category": "game",
      "prompt": "Build a small 2D platformer with jumping, two levels, hazards and a goal flag.",
      "check": "Both levels can be finished; hazards reset the player.",
      "split": "dev"
    },
    {
      "id": "chess-ui",
      "category": "game",
      "prompt": "Build a chess board UI that enforces legal moves, castling, en passant, promotion and checkmate.",
      "check": "Play a known game; illegal moves are refused and mate is announced.",
      "split": "heldout"
    },
    {
      "id": "sudoku",
      "category": "game",
      "prompt": "Build a Sudoku game with a generator of unique puzzles, hints and conflict highlighting.",
      "check": "Generated puzzles have one solution; conflicts are highlighted.",
      "split": "dev"
    },
    {
      "id": "typing-game",
      "category": "game",
      "prompt": "Build a typing speed game that shows words per minute and accuracy after each round.",
      "check": "Type a known passage; WPM and accuracy match a manual count.",
      "split": "dev"
    },
    {
      "id": "minesweeper",
      "category": "game",
      "prompt": "Build Minesweeper with three difficulty levels, flagging and a safe first click.",
      "check": "The first click never hits a mine; flags and counts are right.",
      "split": "dev"
    },
    {
      "id": "pong-ai",
      "category": "game",
      "prompt": "Build Pong with a computer opponent whose difficulty can be chosen.",
      "check": "The computer returns balls; harder levels beat an idle player faster.",
      "split": "dev"
    },
    {
      "id": "roguelike",
      "category": "game",
      "prompt": "Build a terminal roguelike with generated dungeons, monsters, items and permadeath.",
      "check": "New runs make new maps; death ends the run; items have effects.",
      "split": "heldout"
    },
    {
      "id": "memory-match",
      "category": "game",
      "prompt": "Build a card memory-match game with timer, move counter and a win screen.",
      "check": "Pairs stay open, mismatches flip back, winning shows moves and time.",
      "split": "dev"
    },
    {
      "id": "tower-defense",
      "category": "game",
      "prompt": "Build a tower defense game with a path, three tower types and ten waves.",
      "check": "All ten waves run; towers differ in range and damage.",
      "split": "dev"
    },
    {
      "id": "todo-api",
      "category": "software",
      "prompt": "Build a REST API for todos with create, list, update and delete, persistence and tests.",
      "check": "Run the tests; CRUD over HTTP works and data survives a restart.",
      "split": "dev"
    },
    {
      "id": "url-shortener",
      "category": "software",
      "prompt": "Build a URL shortener service with redirects, custom aliases and click counts.",
      "check": "Short links redirect; aliases are unique; clicks are counted.",
      "split": "dev"
    },
    {
      "id": "markdown-editor",
      "category": "software",
      "prompt": "Build a split-pane Markdown editor with live preview, file open/save and syntax highlighting.",
      "check": "Preview matches the source; files round-trip unchanged.",
      "split": "heldout"
    },
    {
      "id": "cli-csv",
      "category": "software",
      "prompt": "Build a command-line tool that filters, sorts and aggregates CSV files.",
      "check": "Results on a sample file match a spreadsheet's.",
      "split": "dev"
    },
    {
      "id": "rate-limiter",
      "category": "software",
      "prompt": "Implement a token-bucket rate limiter library with tests for bursts and refill.",
      "check": "Tests cover bursts, refill and concurrent callers, and pass.",
      "split": "dev"
    },
    {
      "id": "cron-parser",
      "category": "software",
      "prompt": "Write a cron expression parser that lists the next run times of an expression.",
      "check": "Next times for ten expressions match a reference list.",
      "split": "dev"
    },
    {
      "id": "diff-tool",
      "category": "software",
      "prompt": "Build a line diff tool that prints unified diffs like diff -u.",
      "check": "Output applies cleanly with patch on sample pairs.",
      "split": "dev"
    },
    {
      "id": "bug-fix-repo",
      "category": "software",
      "prompt": "Find and fix the failing tests in a small repository and explain each fix.",
      "check": "All tests pass and each fix is explained in the notes.",
      "split": "heldout"
    },
    {
      "id": "refactor-legacy",
      "category": "software",
      "prompt": "Refactor a legacy module into smaller functions without changing its behaviour, with tests.",
      "check": "Old and new code give equal outputs on the test inputs.",
      "split": "dev"
    },
    {
      "id": "static-site-gen",
      "category": "software",
      "prompt": "Build a static site generator from Markdown with templates, tags and an index.",
      "check": "A sample folder builds to linked HTML pages with tag pages.",
      "split": "dev"
    },
    {
      "id": "json-schema-validator",
      "category": "software",
      "prompt": "Implement a JSON Schema validator for types, required, enums, ranges and nested objects.",
      "check": "A table of valid and invalid documents is judged correctly.",
      "split": "dev"
    },
    {
      "id": "kv-store",
      "category": "software",
      "prompt": "Build a persistent key-value store with a write-ahead log and crash recovery.",
      "check": "Kill it mid-write; on restart no acknowledged write is lost.",
      "split": "dev"
    },
    {
      "id": "chat-server",
      "category": "software",
      "prompt": "Build a multi-room chat server with WebSocket clients, nicknames and history.",
      "check": "Two clients in a room see each other's messages and history.",
      "split": "heldout"
    },
    {
      "id": "image-resizer",
      "category": "software",
      "prompt": "Build a tool that resizes a folder of images to given widths, keeping aspect ratio.",
      "check": "Outputs have the widths asked and undistorted proportions.",
      "split": "dev"
    },
    {
      "id": "i18n-extractor",
      "category": "software",
      "prompt": "Write a tool that extracts translatable strings from source files into a catalogue.",
      "check": "Every marked string of a sample project appears once.",
      "split": "dev"
    },
    {
      "id": "accessibility-audit",
      "category": "software",
      "prompt": "Audit a small web app for accessibility issues and fix the serious ones.",
      "check": "An automated checker reports no serious issues after the fixes.",
      "split": "dev"
    },
    {
      "id": "perf-optimize",
      "category": "software",
      "prompt": "Make a slow data-processing script at least five times faster with equal output.",
      "check": "Timings before and after and equal outputs are shown.",
      "split": "dev"
    },
    {
      "id": "ci-pipeline",
      "category": "software",
      "prompt": "Set up a CI pipeline that builds, tests and lints a sample project on every push.",
      "check": "A push runs all three steps and a failing test fails the run.",
      "split": "heldout"
    },
    {
      "id": "compare-vector-dbs",
      "category": "browser-research",
      "prompt": "Compare five vector databases on features, licensing, hosting and pricing, with sources.",
      "check": "Each claim has a working source link dated within a year.",
      "split": "dev"
    },
    {
      "id": "grant-deadlines",
      "category": "browser-research",
      "prompt": "List open research grants in climate science with deadlines in the next six months.",
      "check": "Deadlines and eligibility match the funders' pages.",
      "split": "dev"
    },
    {
      "id": "competitor-pricing",
      "category": "browser-research",
      "prompt": "Collect the public pricing tiers of five project-management tools into one table.",
      "check": "Prices match the vendors' pages on the day checked.",
      "split": "dev"
    },
    {
      "id": "api-changelog",
      "category": "browser-research",
      "prompt": "Summarise the breaking changes of a popular web API over the last two years.",
      "check": "Each change is traced to an official changelog entry.",
      "split": "dev"
    },
    {
      "id": "legal-summary",
      "category": "browser-research",
      "prompt": "Summarise the main obligations a small online shop has under EU consumer law, with sources.",
      "check": "A lawyer-checkable list cites the legal texts.",
      "split": "heldout"
    },
    {
      "id": "market-size",
      "category": "browser-research",
      "prompt": "Estimate the market size for home solar batteries in Europe with a stated method.",
      "check": "The estimate shows its method and cites each input.",
      "split": "dev"
    },
    {
      "id": "paper-survey",
      "category": "browser-research",
      "prompt": "Survey ten recent papers on retrieval-augmented generation with one-paragraph summaries.",
      "check": "Papers exist, are recent, and summaries match abstracts.",
      "split": "dev"
    },
    {
      "id": "local-events",
      "category": "browser-research",
      "prompt": "Find technology meetups in Berlin next month with dates, places and links.",
      "check": "Events exist with the listed dates and places.",
      "split": "dev"
    },
    {
      "id": "product-specs",
      "category": "browser-research",
      "prompt": "Compile the specifications of three current flagship phones into a comparison table.",
      "check": "Figures match the makers' specification pages.",
      "split": "dev"
    },
    {
      "id": "regulation-tracker",
      "category": "browser-research",
      "prompt": "Track recent AI regulation changes in three jurisdictions with dates and sources.",
      "check": "Each change is dated and links to an official text.",
      "split": "heldout"
    },
    {
      "id": "dataset-finder",
      "category": "browser-research",
      "prompt": "Find five open datasets on urban air quality with licence, size and format.",
      "check": "Datasets are downloadable and licences are stated correctly.",
      "split": "dev"
    },
    {
      "id": "company-profile",
      "category": "browser-research",
      "prompt": "Write a one-page profile of a listed company from its filings and news.",
      "check": "Figures match the latest annual report.",
      "split": "dev"
    },
    {
      "id": "onboarding-guide",
      "category": "document",
      "prompt": "Write an onboarding guide for new engineers joining a small web team.",
      "check": "A new hire can set up and ship a change following it.",
      "split": "dev"
    },
    {
      "id": "rfc",
      "category": "document",
      "prompt": "Write an RFC proposing a caching layer for a service, with alternatives and risks.",
      "check": "It states the problem, options, decision and rollout.",
      "split": "dev"
    },
    {
      "id": "grant-proposal",
      "category": "document",
      "prompt": "Draft a grant proposal for an open-source accessibility tool with budget and milestones.",
      "check": "All usual sections are present and the budget adds up.",
      "split": "heldout"
    },
    {
      "id": "policy-doc",
      "category": "document",
      "prompt": "Write a remote-work policy for a 30-person company.",
      "check": "It covers eligibility, equipment, security and hours.",
      "split": "dev"
    },
    {
      "id": "user-manual",
      "category": "document",
      "prompt": "Write a user manual for a command-line note-taking tool.",
      "check": "Every command is documented with an example that works.",
      "split": "dev"
    },
    {
      "id": "postmortem",
      "category": "document",
      "prompt": "Write a blameless postmortem for a described database outage.",
      "check": "Timeline, root cause, impact and actions with owners are present.",
      "split": "dev"
    },
    {
      "id": "lesson-plan",
      "category": "document",
      "prompt": "Create a one-week lesson plan teaching fractions to ten-year-olds.",
      "check": "Five lessons have goals, activities and an assessment.",
      "split": "dev"
    },
    {
      "id": "press-release",
      "category": "document",
      "prompt": "Write a press release announcing a product launch, with quotes and boilerplate.",
      "check": "It follows press-release form and states who, what, when.",
      "split": "heldout"
    },
    {
      "id": "api-docs",
      "category": "document",
      "prompt": "Write reference documentation for a small REST API from its code.",
      "check": "Every endpoint, parameter and error is documented.",
      "split": "dev"
    },
    {
      "id": "meeting-summary",
      "category": "document",
      "prompt": "Summarise a long meeting transcript into decisions, actions and open questions.",
      "check": "Decisions and actions match the transcript.",
      "split": "dev"
    },
    {
      "id": "translation",
      "category": "document",
      "prompt": "Translate a technical article from English into German, keeping terminology consistent.",
      "check": "A German reader confirms accuracy and consistent terms.",
      "split": "dev"
    },
    {
      "id": "resume-tailor",
      "category": "document",
      "prompt": "Tailor a resume to a given job description without inventing experience.",
      "check": "Every claim traces to the original resume.",
      "split": "dev"
    },
    {
      "id": "dashboard",
      "category": "visual",
      "prompt": "Build a web dashboard of sales data with filters, totals and three charts.",
      "check": "Totals match the data and filters change all charts.",
      "split": "heldout"
    },
    {
      "id": "infographic",
      "category": "visual",
      "prompt": "Design an infographic explaining how vaccines work, as SVG.",
      "check": "Facts are correct and the SVG renders cleanly.",
      "split": "dev"
    },
    {
      "id": "slide-deck",
      "category": "visual",
      "prompt": "Make a ten-slide deck introducing a product to investors.",
      "check": "Ten slides cover problem, solution, market, team and ask.",
      "split": "dev"
    },
    {
      "id": "logo-set",
      "category": "visual",
      "prompt": "Design a logo in three variants (full, mark, mono) as SVG files.",
      "check": "Three SVGs render and read well at small sizes.",
      "split": "dev"
    },
    {
      "id": "data-viz-story",
      "category": "visual",
      "prompt": "Tell a data story about city cycling growth with annotated charts.",
      "check": "Charts are labelled and the narrative matches the data.",
      "split": "dev"
    },
    {
      "id": "map-viz",
      "category": "visual",
      "prompt": "Build an interactive map of public libraries in a city with search.",
      "check": "Markers match the data and search finds a library by name.",
      "split": "heldout"
    },
    {
      "id": "ui-mockups",
      "category": "visual",
      "prompt": "Create mockups of a mobile banking app's five main screens.",
      "check": "Five screens are consistent and cover the main flows.",
      "split": "dev"
    },
    {
      "id": "diagram",
      "category": "visual",
      "prompt": "Draw an architecture diagram of a three-tier web app with a legend.",
      "check": "Components and flows are labelled and the legend is complete.",
      "split": "dev"
    },
    {
      "id": "chart-library",
      "category": "visual",
      "prompt": "Build a small charting library for bar, line and pie charts in SVG.",
      "check": "Each chart type renders sample data correctly.",
      "split": "dev"
    },
    {
      "id": "photo-gallery",
      "category": "visual",
      "prompt": "Build a responsive photo gallery with lightbox and lazy loading.",
      "check": "Images load lazily and the lightbox works on phone and desktop.",
      "split": "dev"
    },
    {
      "id": "scraper",
      "category": "data-infra",
      "prompt": "Build a polite web scraper for a listings site with rate limits and resumable state.",
      "check": "It respects robots.txt, rate limits and resumes after a stop.",
      "split": "heldout"
    },
    {
      "id": "etl-pipeline",
      "category": "data-infra",
      "prompt": "Build an ETL pipeline from CSV exports into a SQLite warehouse with daily loads.",
      "check": "Reloading the same day changes nothing; counts match the sources.",
      "split": "dev"
    },
    {
      "id": "data-cleaning",
      "category": "data-infra",
      "prompt": "Clean a messy customer dataset: dates, duplicates, casing and missing values.",
      "check": "A report lists every change and the output validates.",
      "split": "dev"
    },
    {
      "id": "backtester",
      "category": "data-infra",
      "prompt": "Build a trading strategy backtester with fees, slippage and a results report.",
      "check": "A known strategy's returns match a hand calculation.",
      "split": "dev"
    },
    {
      "id": "anomaly-detect",
      "category": "data-infra",
      "prompt": "Detect anomalies in server metrics and explain each flagged point.",
      "check": "Injected anomalies are found with few false alarms.",
      "split": "dev"
    },
    {
      "id": "forecast",
      "category": "data-infra",
      "prompt": "Forecast monthly sales for the next year with a stated model and error bounds.",
      "check": "Backtest error is reported and bounds cover held-back data.",
      "split": "heldout"
    },
    {
      "id": "dedupe",
      "category": "data-infra",
      "prompt": "Deduplicate a contact list with fuzzy matching and a review file for doubtful pairs.",
      "check": "Known duplicates merge; doubtful pairs go to review.",
      "split": "dev"
    },
    {
      "id": "sql-analytics",
      "category": "data-infra",
      "prompt": "Answer ten business questions with SQL over a sample database.",
      "check": "Each query runs and its answer matches a manual check.",
      "split": "dev"
    },
    {
      "id": "pdf-extract",
      "category": "data-infra",
      "prompt": "Extract tables from a set of PDF invoices into CSV.",
      "check": "Extracted rows match the PDFs for a sample.",
      "split": "dev"
    },
    {
      "id": "log-parser",
      "category": "data-infra",
      "prompt": "Parse web server logs into per-hour request, error and latency summaries.",
      "check": "Summaries match counts computed another way.",
      "split": "dev"
    },
    {
      "id": "feature-store",
      "category": "data-infra",
      "prompt": "Build a small feature store with point-in-time correct joins.",
      "check": "No feature value leaks from after its label's time.",
      "split": "heldout"
    },
    {
      "id": "prediction-market-infra",
      "category": "data-infra",
      "prompt": "Build the order book and settlement core of a play-money prediction market.",
      "check": "Trades match, balances conserve and markets settle correctly.",
      "split": "dev"
    },
    {
      "id": "weekly-report",
      "category": "automation",
      "prompt": "Automate a weekly report that gathers metrics and emails a summary.",
      "check": "A dry run produces the report from sample data.",
      "split": "dev"
    },
    {
      "id": "invoice-processing",
      "category": "automation",
      "prompt": "Automate reading invoices, extracting totals and filing them by vendor.",
      "check": "Totals and vendors match the sample invoices.",
      "split": "dev"
    },
    {
      "id": "email-triage",
      "category": "automation",
      "prompt": "Triage an inbox export into urgent, reply, read-later and archive with reasons.",
      "check": "A person agrees with most labels on a sample.",
      "split": "dev"
    },
    {
      "id": "file-organizer",
      "category": "automation",
      "prompt": "Write a tool that sorts a downloads folder into folders by type and date, with undo.",
      "check": "Files move as described and undo restores them.",
      "split": "heldout"
    },
    {
      "id": "calendar-sync",
      "category": "automation",
      "prompt": "Sync events between two calendar files without duplicates.",
      "check": "Repeated syncs create no duplicates and keep edits.",
      "split": "dev"
    },
    {
      "id": "form-filler",
      "category": "automation",
      "prompt": "Fill a web form from rows of a CSV file and log each submission.",
      "check": "Every row is submitted once and logged.",
      "split": "dev"
    },
    {
      "id": "backup-script",
      "category": "automation",
      "prompt": "Write a backup script with rotation, checksums and restore instructions.",
      "check": "A restore from backup matches the source.",
      "split": "dev"
    },
    {
      "id": "release-notes",
      "category": "automation",
      "prompt": "Generate release notes from a repository's commits since the last tag.",
      "check": "Notes group changes and omit nothing user-visible.",
      "split": "dev"
    },
    {
      "id": "support-macros",
      "category": "automation",
      "prompt": "Write support reply macros for the twenty most common ticket types.",
      "check": "Each macro fits its ticket type and tone guide.",
      "split": "heldout"
    },
    {
      "id": "onboarding-flow",
      "category": "automation",
      "prompt": "Automate account setup for a new employee across three services.",
      "check": "A dry run shows every step for a sample employee.",
      "split": "dev"
    },
    {
      "id": "research-ops",
      "category": "continuous",
      "prompt": "Keep a living research log on a topic, adding sourced findings each day.",
      "check": "Entries are dated, sourced and not repeated.",
      "split": "dev"
    },
    {
      "id": "self-improve",
      "category": "continuous",
      "prompt": "Improve this economy's own tooling: find a recurring friction and fix it.",
      "check": "The fix is shown with before and after evidence.",
      "split": "dev"
    },
    {
      "id": "knowledge-base",
      "category": "continuous",
      "prompt": "Build and maintain a searchable knowledge base from project documents.",
      "check": "Search finds answers to ten sample questions.",
      "split": "dev"
    },
    {
      "id": "tooling-library",
      "category": "continuous",
      "prompt": "Grow a library of reusable scripts for common tasks, with tests and an index.",
      "check": "Scripts are indexed, tested and reused by later tasks.",
      "split": "heldout"
    },
    {
      "id": "graphql-gateway",
      "category": "software",
      "prompt": "Build a GraphQL gateway over two REST services with batching and errors passed through.",
      "check": "Queries spanning both services return correct joined data.",
      "split": "dev"
    },
    {
      "id": "mobile-pwa",
      "category": "software",
      "prompt": "Build an offline-capable progressive web app for a shopping list.",
      "check": "It installs, works offline and syncs when back online.",
      "split": "dev"
    },
    {
      "id": "vendor-security",
      "category": "browser-research",
      "prompt": "Review three vendors' public security documentation and compare their practices.",
      "check": "Each finding links to the vendor's own page.",
      "split": "dev"
    },
    {
      "id": "due-diligence",
      "category": "document",
      "prompt": "Write a due-diligence memo on a small software acquisition target.",
      "check": "Risks, financials and open questions are covered with sources.",
      "split": "dev"
    },
    {
      "id": "brand-site",
      "category": "visual",
      "prompt": "Design and build a one-page brand website with a consistent visual identity.",
      "check": "The page is responsive and colours and type are consistent.",
      "split": "heldout"
    },
    {
      "id": "data-quality-monitor",
      "category": "data-infra",
      "prompt": "Build a data-quality monitor that checks freshness, nulls and ranges and alerts.",
      "check": "Seeded faults raise alerts; clean data raises none.",
      "split": "dev"
    },
    {
      "id": "spreadsheet-reconcile",
      "category": "automation",
      "prompt": "Reconcile two spreadsheets of transactions and list every mismatch.",
      "check": "All seeded mismatches are listed and nothing else.",
      "split": "dev"
    },
    {
      "id": "word-puzzle",
      "category": "game",
      "prompt": "Build a daily five-letter word-guessing puzzle with hints and share text.",
      "check": "Guesses are scored right and the share text matches the board.",
      "split": "dev"
    },
    {
      "id": "plugin-system",
      "category": "software",
      "prompt": "Add a plugin system to a small app with discovery, versioning and isolation of failures.",
      "check": "A failing plugin does not crash the app; plugins load by version.",
      "split": "dev"
    },
    {
      "id": "ops-runbooks",
      "category": "continuous",
      "prompt": "Maintain operational runbooks for a service, updating them after each incident.",
      "check": "Runbooks cover listed incidents and stay current.",
      "split": "heldout"
    }
  ]
}
)suite";
  // Returns a view, not a copy, so a call costs the same however long the suite grows. The
  // characters belong to a string literal, which lives as long as the program, so callers may keep
  // the view without owning anything, and they cannot change the text through it. Calls from
  // several threads need no lock, as the view is a compile-time constant and nothing is set up on
  // the first call.
  return text;
}

}  // namespace quorvane
