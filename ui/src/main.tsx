import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './index.css';
import { installPageErrorLogging } from './lib/pageErrors';
import { StoreProvider } from './store/Store';
import { AppRoot } from './components/AppRoot';

installPageErrorLogging();

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <StoreProvider>
      <AppRoot />
    </StoreProvider>
  </StrictMode>,
);
