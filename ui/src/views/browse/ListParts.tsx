// What the two hub lists of Browse Hub share: the search field and the foot under the list
// ("Loading…", the empty text, "Load more").
import { Button, Spinner } from "../../components";
import type { HubList } from "./hubList";

export function SearchField({
  placeholder,
  value,
  onChange,
}: {
  placeholder: string;
  value: string;
  onChange(value: string): void;
}) {
  return (
    <input
      className="text-field browse-search"
      type="search"
      placeholder={placeholder}
      aria-label={placeholder.replace(/…$/, "")}
      value={value}
      onChange={(event) => onChange(event.target.value)}
    />
  );
}

/** `empty` shows when nothing is loading, the list is empty and there is no error. */
export function ListFoot<T>({ list, empty }: { list: HubList<T>; empty: string }) {
  return (
    <>
      {list.loading ? (
        <p className="browse-foot">
          <Spinner size={14} /> Loading…
        </p>
      ) : (
        list.items.length === 0 &&
        list.error === null && <p className="browse-foot">{empty}</p>
      )}
      {list.cursor !== null && !list.loading && (
        <Button tone="neutral" onClick={list.loadMore}>
          Load more
        </Button>
      )}
    </>
  );
}
