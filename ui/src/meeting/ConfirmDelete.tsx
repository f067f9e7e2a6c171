import * as AlertDialog from "@radix-ui/react-alert-dialog";
import { useState } from "react";
import { Button } from "../components/Button";
import { useLocale } from "../locale";

// Deleting removes the recording from disk, so the page asks once before it does.
export function ConfirmDelete({ onConfirm }: { onConfirm: () => void }) {
  const { t } = useLocale();
  const [open, setOpen] = useState(false);

  return (
    <AlertDialog.Root open={open} onOpenChange={setOpen}>
      <AlertDialog.Trigger asChild>
        <Button variant="ghost">{t("delete")}</Button>
      </AlertDialog.Trigger>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="mv-dialog-overlay" />
        <AlertDialog.Content className="mv-dialog">
          <AlertDialog.Title className="mv-dialog-title">{t("deleteTitle")}</AlertDialog.Title>
          <AlertDialog.Description className="pane-help">{t("deleteBody")}</AlertDialog.Description>
          <div className="mv-dialog-actions">
            <AlertDialog.Cancel asChild>
              <Button variant="outline">{t("cancel")}</Button>
            </AlertDialog.Cancel>
            <AlertDialog.Action asChild>
              <Button variant="destructive" onClick={onConfirm}>
                {t("confirmDelete")}
              </Button>
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
