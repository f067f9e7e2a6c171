import { useState } from "react";
import { Button } from "../components/Button";
import { DeleteMeetingDialog } from "../library/DeleteMeetingDialog";
import { useLocale } from "../locale";

const kDeleteButtonId = "mv-delete";

// Deleting removes the recording from disk, so the page asks once before it does.
export function ConfirmDelete({ onConfirm }: { onConfirm: () => void }) {
  const { t } = useLocale();
  const [open, setOpen] = useState(false);

  return (
    <>
      <Button id={kDeleteButtonId} variant="ghost" onClick={() => setOpen(true)}>
        {t("delete")}
      </Button>
      <DeleteMeetingDialog
        open={open}
        onConfirm={() => {
          setOpen(false);
          onConfirm();
        }}
        onClose={() => setOpen(false)}
        onCloseFocus={(event) => {
          event.preventDefault();
          document.getElementById(kDeleteButtonId)?.focus();
        }}
      />
    </>
  );
}
